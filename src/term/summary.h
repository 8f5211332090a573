// The agent's light markdown as terminal text, and the few body lines of each
// operation's activity block. Pure text transformations.
// answer, readSummary, preview and bashSummary take the agent's raw text and
// return text to show: the agent's part made visible (term/visible.h) before
// the host's colours are added. renderMarkdown, inlineMarkdown and firstLine
// leave control characters as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// REQUIRES: the text went through visible(); only answer() calls it.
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
