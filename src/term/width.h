// Terminal column helpers. Pure: no I/O, so tests compare strings.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// Columns of one code point: a tab 4, combining marks and the format characters
// that are not drawn 0, the wide East Asian and emoji ranges 2, others 1.
int runeWidth(char32_t c);
// Columns of a text without its escape codes (an invalid byte counts as U+FFFD).
int displayWidth(std::string_view text);
// Removes every escape sequence, of whatever kind, whole. It serves the host's
// own colours: text of the agent reaches it only through visible(), which
// leaves no ESC in it.
std::string stripANSI(std::string_view text);
// Newlines become " ⏎ "; a text wider than max(n, 4) - 1 columns is cut there and ends in "…".
std::string truncate(std::string_view text, int columns);
// The text unchanged when it fits, else truncate() of its plain form.
std::string truncateANSI(std::string_view text, int columns);

}  // namespace qel
