/*
 * Tests editPreview on whole edit texts: the order and colours of removed and added lines in each
 * block, the count line once the limit is reached, how the agent's control characters are shown
 * inside the colours, and the empty result for text that does not parse.
 */
#include "term/edit_preview.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

using Lines = std::vector<std::string>;

std::string minus(const std::string& s) { return "\033[31m- " + s + "\033[0m"; }
std::string plus(const std::string& s) { return "\033[32m+ " + s + "\033[0m"; }

TEST(EditPreview, ShowsRemovedThenAddedLinesPerBlock) {
  std::string text =
      "why\n<<<<<<< OLD\na\nb\n=======\nc\n>>>>>>> NEW\n<<<<<<< OLD\nd\n=======\n>>>>>>> NEW\n"
      "<<<<<<< OLD\n=======\ne\n>>>>>>> NEW\n";
  // An empty NEW adds no line, but the third block's empty OLD still shows one empty minus line,
  // because addLines always counts at least one line.
  EXPECT_EQ(editPreview(text, 10), (Lines{minus("a"), minus("b"), plus("c"), minus("d"), minus(""), plus("e")}));
}

TEST(EditPreview, CountsTheLinesLeftOut) {
  std::string text = "<<<<<<< OLD\n1\n2\n3\n4\n5\n6\n=======\n7\n8\n9\n10\n11\n12\n>>>>>>> NEW\n";
  Lines lines = editPreview(text, 10);
  // Twelve diff lines against a limit of 10: ten are shown and the count line reports the 2 left
  // out; a limit of 12 adds no count line, and 0 keeps none and counts all 12.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9], plus("10"));
  EXPECT_EQ(lines[10], "\u2026 +2 diff lines");
  EXPECT_EQ(editPreview(text, 12).size(), 12u);
  EXPECT_EQ(editPreview(text, 0), Lines{"\u2026 +12 diff lines"});
}

TEST(EditPreview, ShowsTheAgentsTextVisiblyInsideItsColours) {
  std::string text = "<<<<<<< OLD\n\033]52;c;eA==\007\n=======\n\u2066x\r\n>>>>>>> NEW\n";
  EXPECT_EQ(editPreview(text, 10), (Lines{minus("\u241B]52;c;eA==^G"), plus("<U+2066>x\\r")}));
}

TEST(EditPreview, ShowsNothingForATextThatDoesNotParse) {
  // An unterminated block, text with no markers and a doubled separator all fail to parse.
  EXPECT_EQ(editPreview("<<<<<<< OLD\na\n=======\nb\n", 10), Lines{});
  EXPECT_EQ(editPreview("no blocks", 10), Lines{});
  EXPECT_EQ(editPreview("<<<<<<< OLD\na\n=======\n=======\n>>>>>>> NEW", 10), Lines{});
}

}  // namespace
}  // namespace qel
