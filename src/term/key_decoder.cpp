/*
 * Decodes raw terminal bytes into Key values in two stages. feed splits the bytes into code points
 * and holds back a UTF-8 sequence cut off at the end of a read. rune then drives a small state
 * machine over those code points for ESC, ESC O and ESC [ sequences. The held-back bytes and the
 * escape state both persist in the decoder between feed calls, so a key split across reads
 * completes on the next one.
 */
#include "term/key_decoder.h"

#include "sys/text.h"

namespace qel {
namespace {

using Kind = Key::Kind;

// Whether `s` (one lead byte and what followed it) may still become a valid
// code point once more bytes arrive.
bool incompleteUtf8(std::string_view s) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(0);
  // need is the length a valid lead implies: 0xC2..0xDF gives two bytes, 0xE0..0xEF three and
  // 0xF0..0xF4 four; any other lead, such as 0xC0 or 0xFF, is never held back.
  size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (need == 0 || s.size() >= need) return false;
  for (size_t k = 1; k < s.size(); ++k) {
    unsigned char lo = 0x80, hi = 0xBF;
    // Only the second byte has narrower ranges, which rule out overlong forms, surrogates and code
    // points past U+10FFFF; for example, 0xED 0xA0 is not held back.
    if (k == 1 && lead == 0xE0) lo = 0xA0;
    if (k == 1 && lead == 0xED) hi = 0x9F;
    if (k == 1 && lead == 0xF0) lo = 0x90;
    if (k == 1 && lead == 0xF4) hi = 0x8F;
    if (byte(k) < lo || byte(k) > hi) return false;
  }
  return true;
}

void csi(std::u32string_view seq, std::vector<Key>& keys) {
  struct Entry {
    std::u32string_view seq;
    Kind kind;
  };
  static constexpr Entry kTable[] = {
      {U"C", Kind::kRight},         {U"D", Kind::kLeft},          {U"F", Kind::kEnd},
      {U"4~", Kind::kEnd},          {U"8~", Kind::kEnd},          {U"H", Kind::kHome},
      {U"1~", Kind::kHome},         {U"7~", Kind::kHome},         {U"3~", Kind::kDeleteForward},
      {U"200~", Kind::kPasteStart}, {U"201~", Kind::kPasteEnd},   {U"1;5C", Kind::kWordRight},
      {U"1;3C", Kind::kWordRight},  {U"1;5D", Kind::kWordLeft},   {U"1;3D", Kind::kWordLeft},
      {U"13;2u", Kind::kNewline},   {U"13;3u", Kind::kNewline},   {U"27;2;13~", Kind::kNewline},
      {U"27;3;13~", Kind::kNewline},
  };
  // A sequence with no entry, such as ESC [ A, adds no key.
  for (const Entry& e : kTable)
    if (e.seq == seq) keys.push_back({e.kind});
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<Key>& keys) {
  std::string joined;
  if (!partial_.empty()) {
    joined = partial_ + std::string(bytes);
    partial_.clear();
    bytes = joined;
  }
  for (size_t i = 0; i < bytes.size();) {
    // Only a byte at or above 0x80 can begin a cut sequence; for example, a read ending in 0xE4
    // 0xB8 keeps those two bytes in partial_ for the next feed.
    if (static_cast<unsigned char>(bytes[i]) >= 0x80 && incompleteUtf8(bytes.substr(i))) {
      partial_ = bytes.substr(i);
      return;
    }
    // The loop relies on decodeRune moving i past the code point it reads.
    rune(decodeRune(bytes, i), keys);
  }
}

void KeyDecoder::rune(char32_t c, std::vector<Key>& keys) {
  switch (state_) {
    case State::kGround:
      if (c == 27) state_ = State::kEscape;
      else keys.push_back({Kind::kRune, c});
      return;
    case State::kEscape:
      state_ = State::kGround;
      if (c == '\r' || c == '\n') keys.push_back({Kind::kNewline});
      else if (c == 'b') keys.push_back({Kind::kWordLeft});
      else if (c == 'f') keys.push_back({Kind::kWordRight});
      else if (c == 'O') state_ = State::kSs3;
      else if (c == '[') {
        state_ = State::kCsi;
        sequence_.clear();
        sequenceLength_ = 0;
      }
      return;  // Anything else goes with the ESC.
    case State::kSs3:
      state_ = State::kGround;
      if (c == 'C') keys.push_back({Kind::kRight});
      else if (c == 'D') keys.push_back({Kind::kLeft});
      else if (c == 'F') keys.push_back({Kind::kEnd});
      else if (c == 'H') keys.push_back({Kind::kHome});
      return;
    case State::kCsi:
      // Code points past kMaxSequence are counted but not stored, so an overlong sequence still
      // ends at its final byte; it is then dropped without a table lookup.
      if (++sequenceLength_ <= kMaxSequence) sequence_.push_back(c);
      // A code point in 0x40..0x7E ends the CSI sequence; parameter characters such as digits and
      // ';' keep the state in kCsi.
      if (c >= 0x40 && c <= 0x7E) {
        state_ = State::kGround;
        if (sequenceLength_ <= kMaxSequence) csi(sequence_, keys);
        sequence_.clear();
      }
      return;
  }
}

}  // namespace qel
