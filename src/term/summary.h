// The agent's light markdown as terminal text, and the few body lines of each
// operation's activity block. Pure text transformations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

std::string renderMarkdown(std::string_view text);
// Inline code in blue, **bold** in bold.
std::string inlineMarkdown(std::string_view text);
// Agent text: rendered, the first line marked "⏺ ", later lines indented two spaces.
std::string answer(std::string_view text);
// The trimmed text's first line, followed by " …" when more lines follow.
std::string firstLine(std::string_view text);
std::string readSummary(std::string_view output);
std::vector<std::string> preview(std::string_view text, std::string_view prefix, int n);
std::vector<std::string> bashSummary(std::string_view output, int exitCode);

}  // namespace qel
