#include "term/visible.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(VisibleControls, ShowsWhatCouldHideText) {
  EXPECT_EQ(visibleControls("rm -rf ~\recho ok"), "rm -rf ~\\recho ok");
  EXPECT_EQ(visibleControls("\033[2K\033[1Aok"), "\u241B[2K\u241B[1Aok");
  EXPECT_EQ(visibleControls("a\tb\nc\x08\x7f"), "a\tb\nc\u2408\u2421");
  EXPECT_EQ(visibleControls("\u009B2J é 是"), "\\u009B2J é 是");
}

}  // namespace
}  // namespace qel
