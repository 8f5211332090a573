#include "support/release.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

TEST(CompareVersions, OrdersDottedNumbers) {
  struct Case {
    std::string a, b;
    int want;  // sign of compareVersions(a, b)
  };
  const Case cases[] = {
      {"1.10.0", "1.9.0", 1},       // numbers, not text
      {"1.9.0", "1.10.0", -1},
      {"1.10.0", "1.10.0", 0},
      {"v1.10.0", "1.10.0", 0},     // a leading "v" is ignored
      {"1.10", "1.10.0", 0},        // missing parts are 0
      {"2", "1.99.99", 1},
      {"1.010", "1.9", 1},          // leading zeros do not make a number smaller
      {"1.10.0-rc1", "1.10.0", 1},  // "0-rc1" is not a number: compared as text with "0"
      {"1.10.0-rc1", "1.9.0", 1},
      {"1..2", "1.0.2", -1},        // an empty part is text, and "" sorts before "0"
      {"1.x", "1.y", -1},
      {"99999999999999999999999", "99999999999999999999998", 1},  // no overflow
  };
  for (const Case& c : cases) {
    int got = compareVersions(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
    int back = compareVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(PlatformTag, NamesOnlyKnownSystemsAndProcessors) {
  EXPECT_EQ(platformTag("darwin", "amd64"), "Darwin-x86_64");
  EXPECT_EQ(platformTag("linux", "arm64"), "Linux-aarch64");
  EXPECT_EQ(platformTag("freebsd", "amd64"), "");
  EXPECT_EQ(platformTag("linux", "riscv64"), "");
  EXPECT_EQ(assetName("Darwin-x86_64"), "qel-host-Darwin-x86_64");
}

}  // namespace
}  // namespace qel
