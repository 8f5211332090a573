/*
 * ASCII string helpers plus the UTF-8 decoder and encoder that quoting and the format filler are
 * built on. decodeRune is where bytes become code points: quote, validUtf8 and fill's padding
 * count all step through text with it, and quote and validUtf8 tell a real U+FFFD from an invalid
 * byte by its three-byte encoding. Case and white space handling touch ASCII bytes only.
 */
#include "sys/text.h"

#include <cstdio>

namespace qel {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Each invalid byte counts as one code point, since decodeRune then advances by one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    decodeRune(s, i);
    ++n;
  }
  return n;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Lengths are compared first because folding never changes a byte count; bytes outside A to Z must
// match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// n separators give n+1 parts, empty ones kept: "a\n\nb" split on "\n" is {"a", "", "b"}, and an
// empty s gives one empty part.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Matches are replaced left to right without overlap, the search resuming after each one; with an
// empty from the loop stops at once and s comes back whole.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos || from.empty()) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// i must be below s.size(). Example: C3 A9 gives len 2 and r = 0x03, then (0x03 << 6) | 0x29 =
// 0xE9, é, and i advances by two.
char32_t decodeRune(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t r = 0, min = 0;
  if ((c & 0xE0) == 0xC0) len = 2, r = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, r = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, r = c & 0x07, min = 0x10000;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms (C0 AF decodes to 0x2F, below the two-byte minimum 0x80), surrogates
  // and values past the Unicode range.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return r;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    if (decodeRune(s, i) == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    char32_t r = decodeRune(s, i);
    bool invalid = r == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD");
    if (invalid) {
      // An invalid byte is escaped alone; the bytes after it are decoded anew on the next pass.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[before]));
      out += buf;
    } else if (r == '"') out += "\\\"";
    else if (r == '\\') out += "\\\\";
    else if (r == '\n') out += "\\n";
    else if (r == '\t') out += "\\t";
    else if (r == '\r') out += "\\r";
    else if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) {
      std::snprintf(buf, sizeof buf, r < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(before, i - before));
    }
  }
  return out + "\"";
}

// Items are not quoted: {"a", "b c"} reads "[a b c]", like three items.
std::string listText(const std::vector<std::string>& items) { return concat({"[", join(items, " "), "]"}); }

std::string concat(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : pieces) out += piece;
  return out;
}

std::string toUtf8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) {
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      // Two bytes carry 5 + 6 bits: U+00E9 becomes 0xC0 | 0x03 = C3 and 0x80 | 0x29 = A9.
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }
  return out;
}

std::string fill(std::string_view fmt, std::initializer_list<std::string_view> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    // A percent sign at the very end is copied as text.
    if (fmt[i] != '%' || i + 1 >= fmt.size()) {
      out += fmt[i];
      continue;
    }
    size_t j = i + 1;
    bool left = false;
    if (fmt[j] == '-') left = true, ++j;
    size_t width = 0;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width = width * 10 + (fmt[j++] - '0');
    // A verb cut off by the end of fmt: the rest, from the percent sign on, is copied as written.
    if (j >= fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    char verb = fmt[j];
    if (verb == '%') {
      out += '%';
      i = j;
      continue;
    }
    // An unknown verb copies only the percent sign; the flag, digits and letter after it follow as
    // plain text on later passes.
    if (verb != 's' && verb != 'v' && verb != 'd' && verb != 'q') {
      out += fmt[i];
      continue;
    }
    // Once the arguments are used up the verb reads as %!s(MISSING) (for %s), and every later verb
    // does too.
    std::string value = next == args.end() ? std::string("%!") + verb + "(MISSING)"
                                           : (verb == 'q' ? quote(*next) : std::string(*next));
    if (next != args.end()) ++next;
    // Width counts code points of the value after quoting: "名前" is six bytes but two code points,
    // so %-6s adds four spaces, after it with '-' and before it without; a longer value is never
    // cut.
    size_t runes = runeCount(value);
    std::string pad = runes < width ? std::string(width - runes, ' ') : "";
    out += left ? value + pad : pad + value;
    i = j;
  }
  return out;
}

bool shownAsCodePoint(char32_t c) {
  static const char32_t kRanges[][2] = {
      {0x80, 0x9F},     {0x61C, 0x61C},   {0x200B, 0x200F}, {0x2028, 0x202E},   {0x2060, 0x2064},
      {0x2066, 0x2069}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0000, 0xE007F},
  };
  // Each pair bounds a range, both ends included.
  for (const auto& range : kRanges)
    if (c >= range[0] && c <= range[1]) return true;
  return false;
}

}  // namespace qel
