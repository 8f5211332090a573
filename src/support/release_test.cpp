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

// A pre-release comes before its release, so 2.0.0-rc1 gives way to 2.0.0 and
// 1.9.0-rc1 never replaces 1.9.0.
TEST(CompareVersions, OrdersPreReleasesBeforeTheirRelease) {
  // Ascending, each before the next.
  const std::string chain[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1-rc1",        "1.0.1",      "1.9.0-rc1",    "1.9.0",
      "1.10.0-0",    "1.10.0-rc1",    "1.10.0",           "2.0.0-rc1",  "2.0.0-rc2",    "2.0.0",
  };
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(compareVersions(chain[i], chain[i + 1]), 0) << chain[i] << " vs " << chain[i + 1];
    EXPECT_GT(compareVersions(chain[i + 1], chain[i]), 0) << chain[i + 1] << " vs " << chain[i];
  }
  struct Same {
    std::string a, b;
  };
  const Same same[] = {
      {"1.0.0+build.5", "1.0.0"},            // build metadata plays no part
      {"1.0.0-rc.1+x", "1.0.0-rc.1"},
      {"v2.0.0-rc.1", "2.0.0-rc.1"},
      {"2.0-rc.1", "2.0.0-rc.1"},            // missing release parts are still 0
      {"1.0.0-rc.01", "1.0.0-rc.1"},         // numbers compare as numbers
      {"1.0.0-a-b", "1.0.0-a-b"},            // a hyphen inside a pre-release
  };
  for (const Same& c : same) EXPECT_EQ(compareVersions(c.a, c.b), 0) << c.a << " vs " << c.b;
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
