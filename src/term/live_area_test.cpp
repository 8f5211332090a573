#include "term/live_area.h"

#include <gtest/gtest.h>

#include "term/ctrl_c.h"
#include "term/width.h"

namespace qel {
namespace {

TEST(StatusLine, ThreeStates) {
  LiveState s{.width = 120};
  EXPECT_EQ(statusLine(s), "\033[2mWaiting for the agent to join\u2026\033[0m");
  s.connected = true;
  s.waiting = true;
  EXPECT_EQ(statusLine(s),
            "\033[2mAgent is waiting for you \u00B7 \\ + enter for a new line \u00B7 ctrl+c twice to detach \u00B7 "
            "/end to end\033[0m");
  s.waiting = false;
  s.seconds = 7;
  s.frame = 13;
  EXPECT_EQ(statusLine(s), "\033[38;5;209m\u2736 Working\u2026\033[0m \033[2m(7s \u00B7 type to steer \u00B7 ctrl+c to "
                           "interrupt)\033[0m");
}

TEST(StatusLine, AnOpenQuestionTakesItInEveryState) {
  for (bool connected : {false, true})
    for (bool waiting : {false, true}) {
      LiveState s{.width = 60, .connected = connected, .waiting = waiting, .tool = "Reading x",
                  .question = "Allow Bash(rm -rf ~/precious)?"};
      EXPECT_EQ(statusLine(s), "\033[33m\u23FA Your next line answers: \033[1mAllow Bash(rm -rf ~/precious)?\033[0m");
      s.width = 40;  // cut, colours gone
      EXPECT_EQ(statusLine(s), "\u23FA Your next line answers: Allow Bash(r\u2026");
    }
}

TEST(StatusLine, ToolLabelIsCutToWidthLess45) {
  LiveState s{.width = 80, .connected = true};
  std::string tool = "Reading " + std::string(60, 'x');
  s.tool = tool;
  std::string line = statusLine(s);
  std::string label = truncate(tool, 35);
  EXPECT_EQ(displayWidth(label), 35);
  // The rest of the line is 45 columns, one more than it has room for: it loses its colours.
  EXPECT_NE(line.find("\u00B7 " + label + " (0s"), std::string::npos) << line;
  s.width = 120;
  EXPECT_NE(statusLine(s).find("\u00B7 " + truncate(tool, 75) + "\033[0m"), std::string::npos);
  s.width = 40;  // Too narrow for the whole line: cut to 39 columns, colours gone.
  EXPECT_EQ(displayWidth(statusLine(s)), 39);
  EXPECT_EQ(statusLine(s).find('\033'), std::string::npos);
}

TEST(PromptPos, WalksRowsAndWraps) {
  const int w = 10;
  struct Case {
    std::u32string text;
    size_t n;
    PromptPos pos;
  };
  const Case cases[] = {
      {U"", 0, {0, 2}},
      {U"abcdefgh", 8, {0, 10}},       // exactly the width: one row
      {U"abcdefghi", 9, {1, 1}},       // one more: two rows
      {U"abcdefg\u4E2D", 8, {1, 2}},   // a wide character at the edge starts the next row
      {U"ab\ncd", 5, {1, 4}},
      {U"ab\ncd", 3, {1, 2}},
      {U"\t\t\t", 3, {1, 4}},          // a tab counts 4
      {U"abcdefgh\u0301", 9, {0, 10}}, // a combining mark at the edge stays on its letter's row
      {U"a\u200Bb\uFEFF", 4, {0, 4}},  // zero-width format characters
  };
  for (const Case& c : cases) EXPECT_EQ(promptPos(c.text, c.n, w), c.pos) << c.n;
}

// What a terminal of `width` columns shows of the area's prompt rows.
std::string afterStatus(const std::string& bytes) {
  size_t at = bytes.find("\r\n", 2);
  return bytes.substr(at + 2);
}

TEST(PromptPos, CombiningMarksTakeNoColumn) {
  std::u32string text;
  for (int i = 0; i < 10; ++i) text += U"e\u0301";
  EXPECT_EQ(promptPos(text, text.size(), 80), (PromptPos{0, 12}));
  EXPECT_EQ(promptPos(text, 3, 80), (PromptPos{0, 4}));  // after "e\u0301e": two columns
  LiveArea area;
  std::string bytes = area.redraw({.text = text, .cursor = text.size(), .width = 80, .height = 24});
  EXPECT_TRUE(bytes.ends_with("\r\033[12C")) << bytes;
  EXPECT_EQ(area.drawn(), 3);
}

TEST(LiveArea, CountsTheRowsItDraws) {
  struct Case {
    std::u32string text;
    size_t cursor;
    int drawn;
    int curRow;
    std::string prompt;  // the bytes after the status line
  };
  const Case cases[] = {
      {U"", 0, 3, 2, "> \r\033[2C"},
      {U"abcdefgh", 8, 3, 2, "> abcdefgh\r\033[9C"},  // full row: the cursor rests on its last cell
      {U"abcdefghi", 9, 4, 3, "> abcdefgh\r\ni\r\033[1C"},
      {U"abcdefghi", 8, 4, 3, "> abcdefgh\r\ni\r"},  // before the wrapped character: next row, column 0
      {U"abcdefg\u4E2Dx", 9, 4, 3, "> abcdefg\r\n\u4E2Dx\r\033[3C"},
      {U"a\tb", 1, 3, 2, "> a    b\r\033[3C"},  // a tab is drawn as the four columns it counts
      {U"one\ntwo\nx", 5, 5, 3, "> one\r\n  two\r\n  x\033[1A\r\033[3C"},
  };
  for (const Case& c : cases) {
    LiveArea area;
    std::string bytes = area.redraw({.text = c.text, .cursor = c.cursor, .width = 10, .height = 24});
    EXPECT_EQ(area.drawn(), c.drawn) << bytes;
    EXPECT_EQ(area.curRow(), c.curRow) << bytes;
    EXPECT_EQ(afterStatus(bytes), c.prompt);
  }
}

TEST(LiveArea, ClearGoesBackToTheTopRowOnce) {
  LiveArea area;
  EXPECT_EQ(area.clear(), "");
  std::string bytes = area.redraw({.text = U"one\ntwo\nx", .cursor = 5, .width = 10});
  EXPECT_EQ(bytes.substr(0, 2), "\r\n");  // the row where drawing starts stays empty
  EXPECT_EQ(area.redraw({.text = U"", .width = 10}).substr(0, 8), "\r\033[3A\033[J");
  EXPECT_EQ(area.clear(), "\r\033[2A\033[J");
  EXPECT_EQ(area.clear(), "");
}

TEST(LiveArea, TallPromptShowsRowsAroundTheCursorUnderACount) {
  std::u32string text;
  for (int i = 0; i < 30; ++i) text += U"line\n";
  text += U"end";
  LiveArea area;
  std::string bytes = area.redraw({.text = text, .cursor = text.size(), .width = 20, .height = 10});
  // 10 rows: the empty row, the status line, the count, 6 prompt rows and a spare one.
  EXPECT_EQ(area.drawn(), 9);
  EXPECT_EQ(area.curRow(), 8);
  EXPECT_NE(bytes.find("\033[2m\u2026 +25 lines\033[0m\r\n  line\r\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("  end\r\033[5C"), std::string::npos);
  // The cursor at the top: the first rows are shown, the cursor row within them.
  bytes = area.redraw({.text = text, .cursor = 0, .width = 20, .height = 10});
  EXPECT_EQ(area.drawn(), 9);
  EXPECT_EQ(area.curRow(), 3);
  EXPECT_NE(bytes.find("\u2026 +25 lines\033[0m\r\n> line\r\n"), std::string::npos);
}

TEST(CtrlC, Cases) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::now();
  struct Case {
    bool lineEmpty, working;
    std::optional<std::chrono::steady_clock::time_point> last;
    CtrlC action;
  };
  const Case cases[] = {
      {false, false, std::nullopt, CtrlC::kClearLine}, {false, true, now, CtrlC::kClearLine},
      {true, false, std::nullopt, CtrlC::kWarn},       {true, false, now - 1900ms, CtrlC::kDetach},
      {true, false, now - 2s, CtrlC::kWarn},           {true, true, now, CtrlC::kInterrupt},
  };
  for (const Case& c : cases) EXPECT_EQ(ctrlCAction(c.lineEmpty, c.working, c.last, now), c.action);
}

}  // namespace
}  // namespace qel
