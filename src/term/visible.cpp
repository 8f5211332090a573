#include "term/visible.h"

#include <cstdio>

#include "sys/text.h"

namespace qel {
namespace {

std::string hexByte(unsigned value) {
  char out[8];
  std::snprintf(out, sizeof out, "\\x%02X", value & 0xFF);
  return out;
}

std::string codePoint(char32_t c) {
  char out[16];
  std::snprintf(out, sizeof out, "<U+%04X>", static_cast<unsigned>(c));
  return out;
}

// C1 controls (U+0085 breaks lines, U+009B starts a sequence on some
// terminals) and the characters that reorder text (bidi marks, embeddings,
// overrides and isolates, the line and paragraph separators) or hide it
// (zero-width spaces and joiners, invisible operators, the byte order mark,
// interlinear annotations, tags).
bool shownAsCodePoint(char32_t c) {
  static const char32_t kRanges[][2] = {
      {0x80, 0x9F},     {0x61C, 0x61C},   {0x200B, 0x200F}, {0x2028, 0x202E},   {0x2060, 0x2064},
      {0x2066, 0x2069}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F},
  };
  for (const auto& range : kRanges)
    if (c >= range[0] && c <= range[1]) return true;
  return false;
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
