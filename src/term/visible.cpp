/*
 * Rewrites text rune by rune so that nothing in the result can start a terminal sequence or
 * reorder text. Printable and ordinary characters pass through; controls and invalid bytes become
 * printable markers.
 */
#include "term/visible.h"

#include <cstdio>

#include "sys/text.h"

namespace qel {
namespace {

std::string hexByte(unsigned value) {
  char out[8];
  // Masking to one byte keeps the output at four characters plus the terminator.
  std::snprintf(out, sizeof out, "\\x%02X", value & 0xFF);
  return out;
}

std::string codePoint(char32_t c) {
  char out[16];
  std::snprintf(out, sizeof out, "<U+%04X>", static_cast<unsigned>(c));
  return out;
}

}  // namespace

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t c = decodeRune(text, i);
    if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);  // the common case first
    else if (c == 0xFFFD && i - start == 1) out += hexByte(static_cast<unsigned char>(text[start]));
    else if (c == '\t' || c == '\n') out += static_cast<char>(c);
    else if (c == 0x1B) out += "\u241B";
    else if (c == '\r') out += "\\r";
    else if (c < 0x20) out += {'^', static_cast<char>(c + 0x40)};
    else if (c == 0x7F) out += "^?";
    else if (shownAsCodePoint(c)) out += codePoint(c);
    else out += text.substr(start, i - start);
  }
  return out;
}

}  // namespace qel
