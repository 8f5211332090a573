#include "term/width.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Width, CountsWideRangesTabsAndEscapes) {
  EXPECT_EQ(displayWidth("abc"), 3);
  EXPECT_EQ(displayWidth("中文"), 4);
  EXPECT_EQ(displayWidth("\t"), 4);
  EXPECT_EQ(displayWidth("\033[1mbold\033[0m"), 4);
  EXPECT_EQ(displayWidth("🎉"), 2);
}

TEST(Width, CombiningMarksAndFormatCharactersTakeNoColumn) {
  struct Case {
    char32_t c;
    int width;
  };
  const Case cases[] = {
      {U'e', 1},       {0x2FF, 1},   {0x300, 0},   {0x301, 0},    {0x36F, 0},    {0x370, 1},   // combining diacriticals
      {0x488, 0},      {0x20DD, 0},  {0xA670, 0},                                              // enclosing marks (Me)
      {0x5B0, 0},      {0x64B, 0},   {0x93C, 0},   {0x903, 1},    {0xE31, 0},    {0xE33, 1},   // Mn, not Mc or Lo
      {0x200B, 0},     {0x200D, 0},  {0x200F, 0},  {0x202E, 0},   {0x2066, 0},   {0xFEFF, 0},  // format characters
      {0x2064, 0},     {0x61C, 0},   {0xE0041, 0}, {0xAD, 1},                                  // soft hyphen is drawn
      {0xFE0F, 0},     {0xE0100, 0}, {0x1AB0, 0},  {0x1DC0, 0},   {0x20D0, 0},   {0xFE20, 0},  // selectors, marks
      {0x3099, 0},     {0x302A, 0},  {0x3000, 2},  {0x1F3FB, 2},  {0x1F600, 2},  {0x4E2D, 2},  // marks in wide ranges
      {0x1D167, 0},    {0x1E4EC, 0}, {0x10EFD, 0}, {0x1F900, 2},  {0x10FFFF, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(runeWidth(c.c), c.width) << std::hex << static_cast<unsigned>(c.c);
  std::string accented;
  for (int i = 0; i < 10; ++i) accented += "e\u0301";
  EXPECT_EQ(displayWidth(accented), 10);
  EXPECT_EQ(displayWidth("a\u200Bb\uFEFF"), 2);
  EXPECT_EQ(truncate(accented, 5), "e\u0301e\u0301e\u0301e\u0301\u2026");  // a mark stays with its letter
}

TEST(StripANSI, RemovesEverySequenceWhole) {
  struct Case {
    std::string text, plain;
  };
  const Case cases[] = {
      {"\033[1mbold\033[0m", "bold"},
      {"\033[38;5;209mx\033[38:2:1:2:3my\033[?2004hz", "xyz"},
      {"\033[>qa\033[c\033[ qb", "ab"},                        // private parameters, intermediates
      {"\033]0;title\007a\033]52;c;eA==\033\\b", "ab"},        // OSC ended by BEL or ST
      {"\033P$qm\033\\a\033_x\033\\\033^y\033\\\033Xz\033\\b", "ab"},  // DCS, APC, PM, SOS
      {"\033(0a\033)Bb\0337c\033=d", "abcd"},                  // charsets, save, keypad
      {"a\033]0;never ended", "a"},                              // unfinished: runs to the end
      {"a\033", "a"},
      {"a\033[12", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripANSI(c.text), c.plain) << c.plain;
}

TEST(Truncate, LimitsBelowFourBehaveAsFour) {
  EXPECT_EQ(truncate("abcdef", 2), "abc\u2026");
  EXPECT_EQ(truncate("abcde", 6), "abcde");
  EXPECT_EQ(truncate("abcdef", 6), "abcde\u2026");  // Never wider than the columns given.
  EXPECT_EQ(truncate("a\nb", 10), "a \u23CE b");
  EXPECT_EQ(truncate("中文字符", 5), "中文\u2026");
}

TEST(TruncateANSI, KeepsColoursOnlyWhenItFits) {
  EXPECT_EQ(truncateANSI("\033[32mok\033[0m", 10), "\033[32mok\033[0m");
  EXPECT_EQ(truncateANSI("\033[32mabcdefgh\033[0m", 5), "abcd\u2026");
  // Cut, the host's colours go whole: no sequence is left open or half-written.
  EXPECT_EQ(truncateANSI("\033[2m  \u23BF  \033[0m\033[31m- " + std::string(20, 'x') + "\033[0m", 10),
            "  \u23BF  - xx\u2026");
}

}  // namespace
}  // namespace qel
