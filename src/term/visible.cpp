#include "term/visible.h"

#include <cstdio>

namespace qel {

std::string visibleControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f)) {
      out += static_cast<char>(c);
    } else if (c == 0x1b) {
      out += "\u241B";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20) {
      out += "\xE2\x90";  // U+2400 + c
      out += static_cast<char>(0x80 + c);
    } else if (c == 0x7f) {
      out += "\u2421";
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      char code[8];  // U+0080..U+009F: terminals may take them as escape sequences
      std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned char>(text[++i]));
      out += code;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace qel
