/*
 * Turns the agent's light markdown and tool output into terminal text. Headings, bullets, inline
 * code, bold and fenced blocks become ANSI-styled lines, and read, preview and shell output shrink
 * to a few summary lines. answer is the only caller of renderMarkdown, and it runs visible()
 * first, so the colour codes added here are the only escapes in its result. readSummary, preview
 * and bashSummary likewise pass the agent's text through visible() wherever they show it, and add
 * the host's colours only around it.
 */
#include "term/summary.h"

#include "sys/regex.h"
#include "sys/text.h"
#include "term/visible.h"

namespace qel {
namespace {

// Every trailing newline is dropped first, so "a\n\n" gives {"a"} with no empty last entries; text
// made only of newlines leaves one empty string, which preview checks for.
std::vector<std::string> linesWithoutTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return split(text, "\n");
}

}  // namespace

std::string inlineMarkdown(std::string_view text) {
  // Code spans are replaced before bold, so in "**`x`**" the blue codes end up inside the bold; a
  // span needs at least one character, so "``" stays as written.
  static const Regex codeRe("`([^`]+)`");
  static const Regex boldRe("\\*\\*([^*]+)\\*\\*");
  return boldRe.replaceAll(codeRe.replaceAll(text, "\033[34m$1\033[0m"), "\033[1m$1\033[0m");
}

std::string renderMarkdown(std::string_view text) {
  // A heading takes one to six hashes and then whitespace, so "####### seven" and "#word" pass
  // through unchanged.
  static const Regex headingRe("^(#{1,6})\\s+(.*)$");
  static const Regex bulletRe("^(\\s*)[-*]\\s+(.*)$");
  std::vector<std::string> out;
  bool fence = false;
  for (std::string& line : linesWithoutTrailingNewlines(text)) {
    // A line whose trimmed start is ``` toggles the fence and is itself dropped, whatever follows
    // the backticks.
    if (startsWith(trimSpace(line), "```")) {
      fence = !fence;
      continue;
    }
    // Inside a fence, lines are only indented and coloured cyan; no heading, bullet or inline
    // markup applies there.
    if (fence) {
      out.push_back("  \033[36m" + line + "\033[0m");
    } else if (auto h = headingRe.match(line)) {
      out.push_back("\033[1m" + inlineMarkdown((*h)[2]) + "\033[0m");
    } else {
      // The bullet keeps its leading indentation: "  - item" becomes "  • item".
      if (auto b = bulletRe.match(line)) line = (*b)[1] + "\u2022 " + (*b)[2];
      out.push_back(inlineMarkdown(line));
    }
  }
  return join(out, "\n");
}

std::string answer(std::string_view text) {
  // Shown visibly, the agent's control characters cannot redraw a question.
  std::vector<std::string> lines = split(renderMarkdown(visible(text)), "\n");
  // Lines are rendered first and marked afterwards, so "one\ntwo\n\n" gives "⏺ one" and "  two"
  // with no empty last line.
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = (i == 0 ? "\u23FA " : "  ") + lines[i];
  return join(lines, "\n");
}

std::string firstLine(std::string_view text) {
  std::string t = trimSpace(text);
  size_t nl = t.find('\n');
  if (nl == std::string::npos) return t;
  return t.substr(0, nl) + " \u2026";
}

std::string readSummary(std::string_view output) {
  if (output.find("[unchanged since") != std::string_view::npos) return "unchanged since last read";
  if (startsWith(output, "error:")) return visible(firstLine(output));  // it names the agent's path
  // Walked in place: a long read has a million lines, each a copy if split.
  int numbered = 0;
  // Using <= also visits the empty piece after a final newline; that piece is too short to count.
  for (size_t start = 0; start <= output.size();) {
    size_t nl = output.find('\n', start);
    size_t end = nl == std::string_view::npos ? output.size() : nl;
    // A numbered line has a tab at offset 6 after its right-aligned number and at least one
    // character after the tab, so "     2\t" with no content is not counted.
    if (end - start > 7 && output[start + 6] == '\t') ++numbered;
    start = end + 1;
  }
  if (numbered > 0) return fill("read %d lines", {std::to_string(numbered)});
  size_t newlines = 0;
  // Entries are counted as newlines, so "a\nb\n" lists 2.
  for (char c : output) newlines += c == '\n';
  return fill("listed %d entries", {std::to_string(newlines)});
}

std::vector<std::string> preview(std::string_view text, std::string_view prefix, int n) {
  std::vector<std::string> lines = linesWithoutTrailingNewlines(text);
  // Empty text, or text made only of newlines, yields no preview lines at all.
  if (lines.size() == 1 && lines[0].empty()) return {};
  std::vector<std::string> out;
  for (size_t i = 0; i < lines.size() && static_cast<int>(i) < n; ++i)
    out.push_back(std::string(prefix) + visible(lines[i]));
  // Only the first n lines are shown and the rest are counted: five lines with n 4 add "… +1
  // lines".
  if (static_cast<int>(lines.size()) > n)
    out.push_back(fill("\u2026 +%d lines", {std::to_string(lines.size() - static_cast<size_t>(n))}));
  return out;
}

std::vector<std::string> bashSummary(std::string_view output, int exitCode) {
  std::vector<std::string> out;
  // Whitespace-only output such as " \n" is shown as (no output).
  if (trimSpace(output).empty()) {
    out.push_back("(no output)");
  } else {
    std::vector<std::string> lines = linesWithoutTrailingNewlines(output);
    size_t from = 0;
    // Only the last four lines are kept, with the earlier ones counted above them: ten lines give
    // "… +6 lines" followed by 7 to 10.
    if (lines.size() > 4) {
      out.push_back(fill("\u2026 +%d lines", {std::to_string(lines.size() - 4)}));
      from = lines.size() - 4;
    }
    for (size_t i = from; i < lines.size(); ++i) out.push_back(visible(lines[i]));
  }
  // A nonzero exit code is added in red after the lines, and also after (no output).
  if (exitCode != 0) out.push_back(fill("%sexit %d%s", {"\033[31m", std::to_string(exitCode), "\033[0m"}));
  return out;
}

}  // namespace qel
