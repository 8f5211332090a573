/*
 * Pins the behavior of fill, quote, the UTF-8 checks and the split and join helpers with literal
 * inputs and their expected output.
 */
#include "sys/text.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

TEST(Fill, FillsVerbsInOrderAndPadsByCodePoints) {
  EXPECT_EQ(fill("%s-%d", {"app", "2"}), "app-2");
  EXPECT_EQ(fill("owner=%q", {"a \"b\"\n"}), "owner=\"a \\\"b\\\"\\n\"");
  // Two code points in six bytes: the width counts code points, so four spaces pad it to six.
  EXPECT_EQ(fill("%-6s|", {"名前"}), "名前    |");
  // Longer than the width: the value is kept whole, with no padding.
  EXPECT_EQ(fill("%-2s|", {"longer"}), "longer|");
  EXPECT_EQ(fill("100%% %v", {"done"}), "100% done");
  // Values are never scanned for verbs themselves.
  EXPECT_EQ(fill("name %s", {"50%s"}), "name 50%s");
}

TEST(Quote, EscapesControlAndInvalidBytes) {
  EXPECT_EQ(quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(quote("bad\xff"), "\"bad\\xff\"");
  EXPECT_EQ(quote("ü"), "\"ü\"");
}

TEST(Utf8, DecodesAndRejects) {
  EXPECT_TRUE(validUtf8("héllo ⏺ 𝄞"));
  EXPECT_TRUE(validUtf8("\xEF\xBF\xBD"));  // U+FFFD itself is valid.
  EXPECT_FALSE(validUtf8("\xC3"));
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));  // A surrogate.
  // C0 AF spells '/' in two bytes where one suffices.
  EXPECT_FALSE(validUtf8("\xC0\xAF"));      // Overlong.
}

TEST(Text, TrimSplitJoin) {
  EXPECT_EQ(trimSpace(" \t\r\nx y\n "), "x y");
  EXPECT_EQ(split("a\n\nb", "\n"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(listText({"a", "b c"}), "[a b c]");
  EXPECT_EQ(listText({}), "[]");
}

}  // namespace
}  // namespace qel
