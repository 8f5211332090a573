#include "term/visible.h"

#include <gtest/gtest.h>

#include "term/summary.h"

namespace qel {
namespace {

TEST(Visible, ShowsControlCharactersButTabAndNewline) {
  EXPECT_EQ(visible("a\tb\nc"), "a\tb\nc");
  EXPECT_EQ(visible("\033[2J\r\x01\x7f"), "\u241B[2J\\r^A^?");
  EXPECT_EQ(visible("\xC2\x9B" "1A\xFF \xE4\xB8\xAD"), "\\x9B1A\\xFF \xE4\xB8\xAD");
}

TEST(Visible, AgentTextCannotMoveTheCursor) {
  EXPECT_EQ(answer("done\033[1A\033[2K**ok**"), "\u23FA done\u241B[1A\u241B[2K\033[1mok\033[0m");
}

}  // namespace
}  // namespace qel
