// The live area at the bottom of the terminal: an empty row, the status line
// and the prompt with the text being edited. Pure: it builds the bytes that
// erase and draw the area and remembers how many rows it left, so the ui
// writes them under its lock. Prompt rows are laid out here, not by the
// terminal's own wrapping, so the rows counted are the rows drawn.
#pragma once

#include <string>
#include <string_view>

namespace qel {

struct LiveState {
  std::u32string_view text{};  // being edited
  size_t cursor = 0;
  int width = 80;   // columns
  int height = 0;   // rows of the window; 0 when unknown
  bool connected = false;
  bool waiting = false;
  long seconds = 0;  // of the current working period
  std::string_view tool{};
  // The open question the next submitted line answers, visible(); empty when
  // none. It takes the status line: the agent's text printed since the
  // question may have pushed it off the screen.
  std::string_view question{};
  int frame = 0;  // spinner frame counter
};

// The status line: waiting for the agent to join, working (spinner, tool,
// seconds), waiting for the user, or the question a typed line answers; at
// most width - 1 columns.
std::string statusLine(const LiveState& state);

struct PromptPos {
  int row = 0;
  int column = 0;
  bool operator==(const PromptPos&) const = default;
};
// Where the first n code points of the text end, after "> ": a newline starts
// the next row at column 2; a code point that would pass the last column wraps.
PromptPos promptPos(std::u32string_view text, size_t n, int width);

class LiveArea {
 public:
  // Bytes that erase the area drawn last (none when nothing is drawn).
  std::string clear();
  // Bytes that erase the area and draw it anew, the cursor at its place.
  std::string redraw(const LiveState& state);

  int drawn() const { return drawn_; }    // rows the area occupies; 0 when none
  int curRow() const { return curRow_; }  // terminal cursor's row in the area, from its top

 private:
  int drawn_ = 0;
  int curRow_ = 0;
};

}  // namespace qel
