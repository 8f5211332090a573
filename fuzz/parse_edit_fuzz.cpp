// parseEdit, the edit preview and the two replacements on arbitrary input. The
// exact replacement is checked against a plain in-place version of its rule,
// and parsed blocks against the text they came from.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "check.h"
#include "ops/edit.h"
#include "sys/text.h"
#include "term/edit_preview.h"

namespace {

// The whole-line rule written the obvious way: the content changes in place.
std::string plainReplaceExact(std::string c, std::string_view oldText, std::string_view newText, bool all) {
  size_t pos = 0;
  for (;;) {
    size_t s = c.find(oldText, pos);
    if (s == std::string::npos) break;
    size_t e = s + oldText.size();
    size_t from = s, to = e;
    if (newText.empty()) {
      size_t prev = s == 0 ? std::string::npos : c.rfind('\n', s - 1);
      size_t lineStart = prev == std::string::npos ? 0 : prev + 1;
      size_t nl = c.find('\n', e);
      size_t lineEnd = nl == std::string::npos ? c.size() : nl;
      if (qel::isBlank(std::string_view(c).substr(lineStart, s - lineStart)) &&
          qel::isBlank(std::string_view(c).substr(e, lineEnd - e))) {
        from = lineStart;
        to = nl == std::string::npos ? c.size() : nl + 1;
      }
    }
    c.replace(from, to - from, newText);
    pos = from + newText.size();
    if (!all) break;
  }
  return c;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string_view::npos; start = nl + 1) out.push_back(s.substr(start, nl - start));
  out.push_back(s.substr(start));
  return out;
}

bool spaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// Trimmed the slow way: every code point decoded forwards, blanks dropped at both ends.
std::string_view trimmed(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> runes;
  std::vector<bool> space;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    space.push_back(spaceRune(qel::decodeRune(s, i)));
    runes.push_back({start, i});
  }
  size_t lo = 0, hi = runes.size();
  while (lo < hi && space[lo]) ++lo;
  while (hi > lo && space[hi - 1]) --hi;
  if (lo == hi) return {};
  return s.substr(runes[lo].first, runes[hi - 1].second - runes[lo].first);
}

std::string indentOf(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
  return std::string(s.substr(0, n));
}

// The whitespace-tolerant rule on a vector of lines, as it is written.
std::optional<std::pair<std::string, int>> plainReplaceFuzzy(std::string_view content, std::string_view oldText,
                                                             std::string_view newText, bool all) {
  std::vector<std::string_view> c = lines(content), o = lines(oldText);
  std::vector<size_t> found;
  for (size_t i = 0; i + o.size() <= c.size();) {
    bool ok = true;
    for (size_t k = 0; k < o.size() && ok; ++k) ok = trimmed(c[i + k]) == trimmed(o[k]);
    if (ok) {
      found.push_back(i);
      i += o.size();
    } else {
      ++i;
    }
  }
  if (found.empty() || (found.size() > 1 && !all)) return std::nullopt;
  std::vector<std::string_view> n;
  if (!newText.empty()) n = lines(newText);
  std::string oldIndent = qel::firstIndent(o).indent;
  // Windows never overlap, so replacing them from the last or top down is the same.
  std::vector<std::string> result;
  size_t next = 0;
  for (size_t i = 0; i < c.size();) {
    if (next < found.size() && found[next] == i) {
      std::string fileIndent = qel::firstIndent(std::span(c.data() + i, o.size())).indent;
      for (std::string_view l : n) {
        if (l.starts_with(oldIndent) && !qel::isBlank(l)) {
          std::string_view rest = l.substr(oldIndent.size());
          result.push_back(fileIndent + qel::convertIndent(rest, indentOf(rest), fileIndent));
        } else {
          result.emplace_back(l);
        }
      }
      i += o.size();
      ++next;
    } else {
      result.emplace_back(c[i++]);
    }
  }
  std::string joined;
  for (size_t i = 0; i < result.size(); ++i) joined += (i ? "\n" : "") + result[i];
  return std::make_pair(joined, static_cast<int>(found.size()));
}

// Blank the slow way: nothing is left after trimming.
bool plainBlank(std::string_view s) { return trimmed(s).empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The whole input as an edit request.
  qel::Result<std::vector<qel::EditBlock>> blocks = qel::parseEdit(in);
  std::vector<std::string> preview = qel::editPreview(in, 10);
  check(blocks.ok() || preview.empty());
  check(preview.size() <= 11);
  if (blocks.ok()) {
    check(!blocks->empty());
    for (const qel::EditBlock& b : *blocks) {
      // Every block's sections come from the text whole.
      check(in.find(b.oldText) != std::string_view::npos);
      check(in.find(b.newText) != std::string_view::npos);
      check(b.newText.find("\n=======\n") == std::string::npos);
    }
    // Written out again, the blocks read back the same.
    std::string again;
    for (const qel::EditBlock& b : *blocks)
      again += "<<<<<<< OLD\n" + b.oldText + "\n=======\n" + b.newText + "\n>>>>>>> NEW\n";
    qel::Result<std::vector<qel::EditBlock>> reread = qel::parseEdit(again);
    check(reread.ok() && reread->size() == blocks->size());
    for (size_t i = 0; i < blocks->size(); ++i) {
      check((*reread)[i].oldText == (*blocks)[i].oldText);
      check((*reread)[i].newText == (*blocks)[i].newText);
    }
  }

  // content \x01 OLD \x01 NEW [\x01 flags]: the replacements themselves.
  size_t a = in.find('\x01');
  size_t b = a == std::string_view::npos ? a : in.find('\x01', a + 1);
  if (b == std::string_view::npos) return 0;
  std::string_view content = in.substr(0, a);
  std::string_view oldText = in.substr(a + 1, b - a - 1);
  std::string_view rest = in.substr(b + 1);
  size_t c = rest.find('\x01');
  std::string_view newText = rest.substr(0, c);
  bool all = c != std::string_view::npos && c + 1 < rest.size() && (rest[c + 1] & 1);

  check(qel::isBlank(content) == plainBlank(content));
  check(qel::isBlank(oldText) == plainBlank(oldText));
  if (!oldText.empty()) {
    check(qel::replaceExact(content, oldText, newText, all) == plainReplaceExact(std::string(content), oldText, newText, all));
  }
  // edit never passes a blank OLD on; matching one everywhere only makes outputs huge.
  if (qel::isBlank(oldText)) return 0;
  qel::Result<qel::FuzzyReplaced> fuzzy = qel::replaceFuzzy(content, oldText, newText, all);
  std::optional<std::pair<std::string, int>> plain = plainReplaceFuzzy(content, oldText, newText, all);
  check(fuzzy.ok() == plain.has_value());
  if (fuzzy.ok()) check(fuzzy->content == plain->first && fuzzy->count == plain->second);
  return 0;
}
