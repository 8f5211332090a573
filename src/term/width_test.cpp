#include "term/width.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Width, CountsWideRangesTabsAndEscapes) {
  EXPECT_EQ(displayWidth("abc"), 3);
  EXPECT_EQ(displayWidth("中文"), 4);
  EXPECT_EQ(displayWidth("\t"), 4);
  EXPECT_EQ(displayWidth("\033[1mbold\033[0m"), 4);
  EXPECT_EQ(displayWidth("🎉"), 2);
}

TEST(Truncate, LimitsBelowFourBehaveAsFour) {
  EXPECT_EQ(truncate("abcdef", 2), "abc\u2026");
  EXPECT_EQ(truncate("abcde", 6), "abcde");
  EXPECT_EQ(truncate("abcdef", 6), "abcde\u2026");  // Never wider than the columns given.
  EXPECT_EQ(truncate("a\nb", 10), "a \u23CE b");
  EXPECT_EQ(truncate("中文字符", 5), "中文\u2026");
}

TEST(TruncateANSI, KeepsColoursOnlyWhenItFits) {
  EXPECT_EQ(truncateANSI("\033[32mok\033[0m", 10), "\033[32mok\033[0m");
  EXPECT_EQ(truncateANSI("\033[32mabcdefgh\033[0m", 5), "abcd\u2026");
}

}  // namespace
}  // namespace qel
