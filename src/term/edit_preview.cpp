#include "term/edit_preview.h"

#include <algorithm>

#include "ops/edit.h"
#include "term/visible.h"

namespace qel {
namespace {

// Adds the lines of `text` with their colour until `max` are kept; the
// rest are only counted, so a huge edit costs no huge preview.
void addLines(std::vector<std::string>& out, size_t& total, size_t max, std::string_view text,
              std::string_view colour) {
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (out.size() < max) {
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      out.push_back(std::string(colour) + visible(line) + "\033[0m");
    }
    ++total;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::vector<std::string> editPreview(std::string_view text, int max) {
  Result<std::vector<EditBlock>> blocks = parseEdit(text);
  if (!blocks.ok()) return {};
  size_t limit = static_cast<size_t>(std::max(max, 0));
  std::vector<std::string> out;
  size_t total = 0;
  for (const EditBlock& b : *blocks) {
    addLines(out, total, limit, b.oldText, "\033[31m- ");
    if (!b.newText.empty()) addLines(out, total, limit, b.newText, "\033[32m+ ");
  }
  if (total > limit) out.push_back("\u2026 +" + std::to_string(total - limit) + " diff lines");
  return out;
}

}  // namespace qel
