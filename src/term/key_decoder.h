// Turns the bytes typed in a raw-mode terminal into editing keys: UTF-8 code
// points (an invalid byte reads as U+FFFD) and the escape sequences of the
// cursor keys, word movement, delete, alt/shift+enter and bracketed paste.
// Pure: bytes in, keys out; a key split across reads completes with the next.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct Key {
  enum class Kind {
    kRune,  // a typed code point, control keys included
    kNewline,  // alt+enter, shift+enter
    kLeft,
    kRight,
    kHome,
    kEnd,
    kWordLeft,
    kWordRight,
    kDeleteForward,
    kPasteStart,
    kPasteEnd,
  };
  Kind kind;
  char32_t rune = 0;  // kRune only

  bool operator==(const Key&) const = default;
};

class KeyDecoder {
 public:
  // Longest control sequence kept; a longer one is read to its end and dropped.
  static constexpr size_t kMaxSequence = 64;

  // Appends the keys completed by `bytes` to `keys`. Unknown sequences give none.
  void feed(std::string_view bytes, std::vector<Key>& keys);

 private:
  void rune(char32_t c, std::vector<Key>& keys);

  std::string partial_;  // the first bytes of a UTF-8 sequence cut by the read
  enum class State { kGround, kEscape, kSs3, kCsi } state_ = State::kGround;
  std::u32string sequence_;  // after ESC "[", up to kMaxSequence code points
  size_t sequenceLength_ = 0;
};

}  // namespace qel
