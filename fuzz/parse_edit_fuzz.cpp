// parseEdit, the edit preview and the two replacements on arbitrary input. The
// exact replacement is checked against a plain in-place version of its rule,
// and parsed blocks against the text they came from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ops/edit.h"
#include "sys/text.h"
#include "term/edit_preview.h"

namespace {

// A broken property: say which, then stop so the fuzzer keeps the input.
void fail(const char* what, int line) {
  std::fprintf(stderr, "check failed at line %d: %s\n", line, what);
  std::abort();
}
#define check(cond) ((cond) ? (void)0 : fail(#cond, __LINE__))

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

// Blank the slow way: every code point, decoded forwards, is white space.
bool plainBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = qel::decodeRune(s, i);
    bool space = r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
                 (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
                 r == 0x3000;
    if (!space) return false;
  }
  return true;
}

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
  qel::Result<qel::FuzzyReplaced> fuzzy = qel::replaceFuzzy(content, oldText, newText, all);
  if (fuzzy.ok()) check(fuzzy->count >= 1 && (all || fuzzy->count == 1));
  return 0;
}
