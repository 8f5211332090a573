/*
 * Pins the exact bytes that each summary helper returns: markdown rendering, the answer marker,
 * the first-line cut, read classification, and the preview and shell tails. The last test checks
 * two things together: the agent's control characters come out visible, while the host's own
 * colour codes stay raw escapes.
 */
#include "term/summary.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

using Lines = std::vector<std::string>;

TEST(Markdown, RendersHeadingsBulletsCodeAndFences) {
  EXPECT_EQ(renderMarkdown("# Title"), "\033[1mTitle\033[0m");
  // Seven hashes exceed the heading limit and "#word" lacks the space, so both stay as written.
  EXPECT_EQ(renderMarkdown("####### seven"), "####### seven");
  EXPECT_EQ(renderMarkdown("#word"), "#word");
  EXPECT_EQ(renderMarkdown("  - item `x`"), "  \u2022 item \033[34mx\033[0m");
  EXPECT_EQ(renderMarkdown("**bold** text"), "\033[1mbold\033[0m text");
  // Both fence lines vanish, and the "**kept**" between them is cyan but not bolded.
  EXPECT_EQ(renderMarkdown("```\n**kept**\n```\nafter"), "  \033[36m**kept**\033[0m\nafter");
}

TEST(Answer, MarksTheFirstLineAndIndentsTheRest) {
  EXPECT_EQ(answer("one\ntwo\nthree\n\n"), "\u23FA one\n  two\n  three");
}

TEST(FirstLine, AddsAnEllipsisOnlyWhenMoreFollows) {
  EXPECT_EQ(firstLine("  one\n\n"), "one");
  EXPECT_EQ(firstLine("one\ntwo"), "one \u2026");
}

TEST(ReadSummary, ClassifiesReadOutputs) {
  EXPECT_EQ(readSummary("[unchanged since your last read of this range; use -force to reprint]\n"),
            "unchanged since last read");
  EXPECT_EQ(readSummary("error: open x: no such file\n"), "error: open x: no such file");
  EXPECT_EQ(readSummary("     1\ta\n     2\t\n     3\tc\n"), "read 2 lines");
  // The replace yields six newline-ended lines and six more are appended; none has a tab at offset
  // 6, so the twelve newlines give 12 entries.
  EXPECT_EQ(readSummary(std::string(12, 'x').replace(0, 12, "a\nb\nc\nd\ne\nf\n") + "g\nh\ni\nj\nk\nl\n"),
            "listed 12 entries");
}

TEST(Preview, CountsLinesLeftOut) {
  EXPECT_EQ(preview("a\nb\nc\nd\n", "", 4), (Lines{"a", "b", "c", "d"}));
  EXPECT_EQ(preview("a\nb\nc\nd\ne", "    ", 4), (Lines{"    a", "    b", "    c", "    d", "\u2026 +1 lines"}));
  // Only newlines: there is nothing to preview.
  EXPECT_EQ(preview("\n\n", "", 4), Lines{});
}

TEST(BashSummary, KeepsTheLastFourLinesAndTheExitCode) {
  EXPECT_EQ(bashSummary("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", 0), (Lines{"\u2026 +6 lines", "7", "8", "9", "10"}));
  // The exit line follows even when there is no output.
  EXPECT_EQ(bashSummary(" \n", 1), (Lines{"(no output)", "\033[31mexit 1\033[0m"}));
}

TEST(Summaries, ShowTheAgentsTextVisiblyUnderTheHostsColours) {
  const std::string title = "\033]0;pwned\007", shownTitle = "\u241B]0;pwned^G";
  EXPECT_EQ(readSummary("error: open " + title + "x: no such file\n"), "error: open " + shownTitle + "x: no such file");
  // The carriage return shows as \r and the bidi override as its code point, each under the
  // four-space prefix.
  EXPECT_EQ(preview("a\rb\n\u202Ec\n", "    ", 4), (Lines{"    a\\rb", "    <U+202E>c"}));
  // Five lines keep the last four, including the title sequence shown visibly, and the red exit
  // code follows.
  EXPECT_EQ(bashSummary("1\n2\n3\n4\n" + title + "\n", 2),
            (Lines{"\u2026 +1 lines", "2", "3", "4", shownTitle, "\033[31mexit 2\033[0m"}));
  // Markdown cannot wrap an escape into code or bold: the ESC is shown before it renders.
  EXPECT_EQ(answer("`\033[2J` **\x9B" "1A**"), "\u23FA \033[34m\u241B[2J\033[0m \033[1m\\x9B1A\033[0m");
}

}  // namespace
}  // namespace qel
