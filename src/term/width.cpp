/*
 * Measures and cuts terminal text by column. Runes count one or two columns by a fixed table of
 * wide ranges, tabs count four, and CSI sequences count nothing once stripped. truncate flattens
 * newlines and cuts the text to fit; truncateANSI returns text that fits unchanged, and otherwise
 * drops its colours before cutting.
 */
#include "term/width.h"

#include "sys/regex.h"
#include "sys/text.h"

namespace qel {
namespace {

const Regex& ansiRe() {
  // Only CSI sequences of the form ESC [ parameters letter are removed; any other escape stays and
  // is counted.
  static const Regex re("\\x1b\\[[0-9;?]*[a-zA-Z]");
  return re;
}

}  // namespace

int runeWidth(char32_t c) {
  if (c == '\t') return 4;
  // Every rune below U+1100 counts one column, combining marks included.
  if (c < 0x1100) return 1;
  static const char32_t kWide[][2] = {
      {0x1100, 0x115F}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
      {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1FAFF}, {0x20000, 0x3FFFD},
  };
  for (const auto& range : kWide)
    if (c >= range[0] && c <= range[1]) return 2;
  return 1;
}

std::string stripANSI(std::string_view text) {
  if (text.find('\x1b') == std::string_view::npos) return std::string(text);
  return ansiRe().replaceAll(text, "");
}

int displayWidth(std::string_view text) {
  std::string plain = stripANSI(text);
  int width = 0;
  for (size_t i = 0; i < plain.size();) width += runeWidth(decodeRune(plain, i));
  return width;
}

std::string truncate(std::string_view text, int columns) {
  // Each newline becomes " ⏎ ", three columns, before measuring.
  std::string flat = replaceAll(text, "\n", " \u23CE ");
  // One column is reserved for the ellipsis, with a floor of four columns: at 6 columns, seven
  // ASCII letters keep five and end in "…".
  int limit = (columns > 4 ? columns : 4) - 1;
  int sum = 0;
  for (size_t i = 0; i < flat.size();) {
    size_t at = i;
    sum += runeWidth(decodeRune(flat, i));
    if (sum > limit) return flat.substr(0, at) + "\u2026";
  }
  return flat;
}

std::string truncateANSI(std::string_view text, int columns) {
  // A text that fits keeps its colours; a text that must be cut loses all of them.
  if (displayWidth(text) > columns) return truncate(stripANSI(text), columns);
  return std::string(text);
}

}  // namespace qel
