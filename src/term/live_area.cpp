#include "term/live_area.h"

#include <algorithm>
#include <vector>

#include "sys/text.h"
#include "term/width.h"

namespace qel {
namespace {

constexpr const char* kSpinnerFrames[] = {"\u00B7", "\u2722", "\u2733", "\u2736", "\u273B",
                                          "\u273D", "\u273B", "\u2736", "\u2733", "\u2722"};
constexpr int kPromptIndent = 2;  // "> " and the indent of continuation lines

// How a code point is drawn: a tab as the four columns it is counted as, a
// control character as U+FFFD so that it moves no cursor.
void appendDrawn(std::string& row, char32_t c) {
  if (c == '\t') row += "    ";
  else if (c < 32 || (c >= 0x7F && c < 0xA0)) row += "\uFFFD";
  else row += toUtf8(std::u32string_view(&c, 1));
}

// The prompt split into terminal rows, walked as promptPos walks it.
std::vector<std::string> promptRows(std::u32string_view text, int width) {
  std::vector<std::string> rows{"> "};
  int column = kPromptIndent;
  for (char32_t c : text) {
    if (c == '\n') {
      rows.push_back("  ");
      column = kPromptIndent;
      continue;
    }
    int w = runeWidth(c);
    if (column + w > width) {
      rows.emplace_back();
      column = 0;
    }
    appendDrawn(rows.back(), c);
    column += w;
  }
  return rows;
}

// The cell the terminal cursor goes to: where the next code point would be drawn.
PromptPos cursorCell(std::u32string_view text, size_t n, int width) {
  PromptPos pos = promptPos(text, n, width);
  if (pos.column < width) return pos;
  if (n < text.size() && text[n] != '\n') return {pos.row + 1, 0};
  return {pos.row, width - 1};  // A full last row: the cursor rests on its last cell.
}

}  // namespace

std::string statusLine(const LiveState& s) {
  std::string line;
  if (!s.question.empty()) {
    line = "\033[33m\u23FA Your next line answers: \033[1m" + std::string(s.question) + "\033[0m";
  } else if (!s.connected) {
    line = "\033[2mWaiting for the agent to join\u2026\033[0m";
  } else if (s.waiting) {
    line = "\033[2mAgent is waiting for you \u00B7 \\ + enter for a new line \u00B7 ctrl+c twice to detach \u00B7 /end "
           "to end\033[0m";
  } else {
    std::string label = truncate(s.tool.empty() ? "Working\u2026" : s.tool, s.width - 45);
    line = fill("%s%s %s%s %s(%ds \u00B7 type to steer \u00B7 ctrl+c to interrupt)%s",
                {"\033[38;5;209m", kSpinnerFrames[s.frame % 10], label, "\033[0m", "\033[2m",
                 std::to_string(s.seconds), "\033[0m"});
  }
  return truncateANSI(line, s.width - 1);
}

PromptPos promptPos(std::u32string_view text, size_t n, int width) {
  PromptPos pos{0, kPromptIndent};
  for (size_t i = 0; i < n && i < text.size(); ++i) {
    if (text[i] == '\n') {
      pos = {pos.row + 1, kPromptIndent};
      continue;
    }
    int w = runeWidth(text[i]);
    if (pos.column + w > width) pos = {pos.row + 1, w};
    else pos.column += w;
  }
  return pos;
}

std::string LiveArea::clear() {
  if (drawn_ == 0) return "";
  std::string out = "\r";
  if (curRow_ > 0) out += "\033[" + std::to_string(curRow_) + "A";
  out += "\033[J";
  drawn_ = 0;
  curRow_ = 0;
  return out;
}

std::string LiveArea::redraw(const LiveState& s) {
  std::string out = clear();
  std::vector<std::string> rows = promptRows(s.text, s.width);
  PromptPos cursor = cursorCell(s.text, s.cursor, s.width);

  // A prompt taller than the window shows the rows around the cursor under a
  // count of the others: the cursor cannot move above the window's top row.
  int total = static_cast<int>(rows.size());
  int first = 0, shown = total;
  std::string hidden;
  int room = s.height - 3;  // the empty row, the status line and a spare row
  if (s.height > 0 && total > room) {
    shown = std::max(1, room - 1);
    first = std::clamp(cursor.row - shown + 1, 0, total - shown);
    hidden = "\033[2m\u2026 +" + std::to_string(total - shown) + " lines\033[0m\r\n";
  }

  out += "\r\n" + statusLine(s) + "\r\n" + hidden;
  for (int r = first; r < first + shown; ++r) out += rows[r] + (r + 1 < first + shown ? "\r\n" : "");
  drawn_ = 2 + (hidden.empty() ? 0 : 1) + shown;
  int up = first + shown - 1 - cursor.row;
  if (up > 0) out += "\033[" + std::to_string(up) + "A";
  out += "\r";
  if (cursor.column > 0) out += "\033[" + std::to_string(cursor.column) + "C";  // 0C would move one
  curRow_ = drawn_ - up - 1;
  return out;
}

}  // namespace qel
