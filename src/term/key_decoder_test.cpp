/*
 * Tests KeyDecoder end to end: both escape tables and plain code points, invalid bytes, every
 * split of one byte stream across two reads or single bytes, and a control sequence longer than
 * the decoder keeps.
 */
#include "term/key_decoder.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

using Kind = Key::Kind;

// Uses a fresh decoder for each call, so no partial bytes or escape state carry between cases.
std::vector<Key> decode(std::string_view bytes) {
  KeyDecoder decoder;
  std::vector<Key> keys;
  decoder.feed(bytes, keys);
  return keys;
}

Key rune(char32_t c) { return {Kind::kRune, c}; }

TEST(KeyDecoder, DecodesKeysAndBothEscapeTables) {
  struct Case {
    std::string bytes;
    std::vector<Key> keys;
  };
  // The up and down arrows, in both the ESC O and ESC [ forms, have no entry and yield no key.
  const Case cases[] = {
      {"a\x01\x7f", {rune('a'), rune(1), rune(127)}},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", {rune(0xE9), rune(0x4E2D), rune(0x1F600)}},
      {"\x1b\r\x1b\n\x1b" "b\x1b" "f", {{Kind::kNewline}, {Kind::kNewline}, {Kind::kWordLeft}, {Kind::kWordRight}}},
      {"\x1bOC\x1bOD\x1bOF\x1bOH\x1bOA", {{Kind::kRight}, {Kind::kLeft}, {Kind::kEnd}, {Kind::kHome}}},
      {"\x1b[C\x1b[D\x1b[A\x1b[B", {{Kind::kRight}, {Kind::kLeft}}},
      {"\x1b[F\x1b[4~\x1b[8~\x1b[H\x1b[1~\x1b[7~", {{Kind::kEnd}, {Kind::kEnd}, {Kind::kEnd}, {Kind::kHome}, {Kind::kHome}, {Kind::kHome}}},
      {"\x1b[3~\x1b[200~x\x1b[201~", {{Kind::kDeleteForward}, {Kind::kPasteStart}, rune('x'), {Kind::kPasteEnd}}},
      {"\x1b[1;5C\x1b[1;3C\x1b[1;5D\x1b[1;3D", {{Kind::kWordRight}, {Kind::kWordRight}, {Kind::kWordLeft}, {Kind::kWordLeft}}},
      {"\x1b[13;2u\x1b[13;3u\x1b[27;2;13~\x1b[27;3;13~", {{Kind::kNewline}, {Kind::kNewline}, {Kind::kNewline}, {Kind::kNewline}}},
      // Unknown sequences, and an ESC with the key after it that starts none, are dropped whole.
      {"\x1bxa\x1b\x1b" "b\x1b[99;1Zc\x1b[5~d", {rune('a'), rune('b'), rune('c'), rune('d')}},
      {"\x1bO" "Ae", {rune('e')}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.bytes), c.keys) << testing::PrintToString(c.bytes);
}

TEST(KeyDecoder, BadBytesReadAsReplacementCharacter) {
  // 0xFF and the lone 0xC3 before '(' each give one U+FFFD; 0xED 0xA0 0x80 would encode a
  // surrogate, so it is not held back and yields three.
  EXPECT_EQ(decode("\xFF" "a\xC3(\xED\xA0\x80"),
            (std::vector<Key>{rune(0xFFFD), rune('a'), rune(0xFFFD), rune('('), rune(0xFFFD), rune(0xFFFD), rune(0xFFFD)}));
}

TEST(KeyDecoder, KeysSplitAcrossReadsComplete) {
  // The stream ends in a lone 0xC3 that stays held back, so the whole-stream result has no key for
  // it and every split must agree with that.
  const std::string bytes = "h\xE4\xB8\xAD\x1b[1;5Dz\x1b[200~\xF0\x9F\x98\x80\r\x1b[201~\x1bOH\xC3";
  std::vector<Key> whole = decode(bytes);
  // Every cut, from 0 up to the full length, must give the same keys as a single read.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    KeyDecoder decoder;
    std::vector<Key> keys;
    decoder.feed(std::string_view(bytes).substr(0, cut), keys);
    decoder.feed(std::string_view(bytes).substr(cut), keys);
    EXPECT_EQ(keys, whole) << "cut at " << cut;
  }
  KeyDecoder decoder;  // One byte per read.
  std::vector<Key> keys;
  // Single-byte reads carry both partial_ and the escape state across many feed calls.
  for (char b : bytes) decoder.feed(std::string_view(&b, 1), keys);
  EXPECT_EQ(keys, whole);
}

TEST(KeyDecoder, OverlongSequenceIsReadToItsEndAndDropped) {
  // kMaxSequence digits plus the final C is one code point over the limit, so the sequence ends at
  // C and is dropped, while the 'a' and ESC [ C after it decode normally.
  std::string longSequence = "\x1b[" + std::string(KeyDecoder::kMaxSequence, '1') + "C";
  EXPECT_EQ(decode(longSequence + "a\x1b[C"), (std::vector<Key>{rune('a'), {Kind::kRight}}));
}

}  // namespace
}  // namespace qel
