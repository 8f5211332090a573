/*
 * Feeds a table of terminal-takeover attempts through visible() and checks each exact result. It
 * also checks that visible() leaves its own output unchanged, that the output is valid UTF-8, and
 * that it holds no C0 control but tab and newline and no C1 code. A last test shows the same
 * through answer(), where markdown still renders around the escapes made visible.
 */
#include "term/visible.h"

#include <gtest/gtest.h>

#include "sys/text.h"
#include "term/summary.h"

namespace qel {
namespace {

// What the agent might send to take over the user's terminal, and how it shows.
struct Hostile {
  // Names the case in every failure message of the loop.
  const char* what;
  std::string text;
  std::string shown;
};

const Hostile kHostile[] = {
    {"OSC 0 sets the title", "\033]0;pwned\007", "\u241B]0;pwned^G"},
    {"OSC 52 writes the clipboard", "\033]52;c;cm0gLXJmIH4=\033\\", "\u241B]52;c;cm0gLXJmIH4=\u241B\\"},
    {"DCS", "\033P1;2|x\033\\", "\u241BP1;2|x\u241B\\"},
    {"APC, PM and SOS", "\033_a\033\\\033^p\033\\\033Xs\033\\", "\u241B_a\u241B\\\u241B^p\u241B\\\u241BXs\u241B\\"},
    {"the terminal's version, typed back", "\033[>q", "\u241B[>q"},
    {"device attributes, typed back", "\033[c\033[>0c", "\u241B[c\u241B[>0c"},
    {"DECRQSS, typed back", "\033P$qm\033\\", "\u241BP$qm\u241B\\"},
    {"a charset switch", "\033(0lqk", "\u241B(0lqk"},
    {"C1 as raw bytes", "\x9B" "31m\x9D" "0;t\x9C", "\\x9B31m\\x9D0;t\\x9C"},
    {"C1 as code points", "\xC2\x9B" "2J\xC2\x85", "<U+009B>2J<U+0085>"},
    {"a carriage return redraws the line", "rm -rf ~\rls -la", "rm -rf ~\\rls -la"},
    {"cursor up and erase redraw a question", "\033[2A\033[2KAllow Bash(ls)?", "\u241B[2A\u241B[2KAllow Bash(ls)?"},
    {"bidi overrides reorder", "\u202Etxt.exe\u202C", "<U+202E>txt.exe<U+202C>"},
    {"bidi isolates and marks", "\u2066a\u2067b\u2068c\u2069\u200E\u200F\u061C",
     "<U+2066>a<U+2067>b<U+2068>c<U+2069><U+200E><U+200F><U+061C>"},
    {"zero-width characters hide", "r\u200Bm\u200C\u200D\u2060\u2064\uFEFF",
     "r<U+200B>m<U+200C><U+200D><U+2060><U+2064><U+FEFF>"},
    {"line and paragraph separators", "a\u2028b\u2029", "a<U+2028>b<U+2029>"},
    {"tags hide text", "ok\U000E0041\U000E007F", "ok<U+E0041><U+E007F>"},
    {"other C0 controls and DEL", std::string("\0\a\b\f\v\x7F", 6), "^@^G^H^L^K^?"},
    {"bytes that are not UTF-8", "\xFF\xC0\xAF\xED\xA0\x80\xE4\xB8", "\\xFF\\xC0\\xAF\\xED\\xA0\\x80\\xE4\\xB8"},
    {"text that is fine stays", "a\tb\n\u4E2D e\u0301 \u00A0\u241B \uFFFD", "a\tb\n\u4E2D e\u0301 \u00A0\u241B \uFFFD"},
};

TEST(Visible, ShowsEveryControlSequenceAndHidingCharacter) {
  for (const Hostile& h : kHostile) {
    std::string shown = visible(h.text);
    EXPECT_EQ(shown, h.shown) << h.what;
    // Running visible() twice must change nothing, because every marker it writes (␛, \xNN, <U+…>,
    // ^X) is made of printable characters.
    EXPECT_EQ(visible(shown), shown) << h.what << ": shown text shows as it is";
    EXPECT_TRUE(validUtf8(shown)) << h.what;  // so no raw C1 byte either
    for (size_t i = 0; i < shown.size();) {
      char32_t c = decodeRune(shown, i);
      bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c < 0xA0);
      EXPECT_FALSE(control) << h.what << ": U+" << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(Visible, AgentTextCannotMoveTheCursor) {
  // The cursor-up and erase escapes are shown visibly, while the bold around ok still renders.
  EXPECT_EQ(answer("done\033[1A\033[2K**ok**"), "\u23FA done\u241B[1A\u241B[2K\033[1mok\033[0m");
}

}  // namespace
}  // namespace qel
