/*
 * Checks that stored images stay in their folder: names lose their path parts and odd characters,
 * and repeats are numbered.
 */
#include "agent/images.h"

#include <gtest/gtest.h>

#include "temp_home.h"

namespace qel::agent {
namespace {

TEST(StoredImages, StayInsideTheirFolderWithDistinctNames) {
  // The run " (" collapses to one underscore, and the extension keeps its case.
  EXPECT_EQ(cleanImageName("shots/my photo (1).PNG"), "my_photo_1_.PNG");
  EXPECT_EQ(cleanImageName("../../.bashrc"), ".bashrc");
  EXPECT_EQ(cleanImageName(".."), "image");
  EXPECT_EQ(cleanImageName(""), "image");

  qel::testing::TempHome dir;
  Result<std::vector<std::string>> paths =
      storeImages(dir.path(".qel/images"), {{"a/x.png", "one"}, {"b/x.png", "two"}, {"../y.png", "three"}});
  ASSERT_TRUE(paths.ok()) << paths.status().message();
  EXPECT_EQ(*paths, (std::vector<std::string>{dir.path(".qel/images/x.png"), dir.path(".qel/images/2-x.png"),
                                              dir.path(".qel/images/y.png")}));
  EXPECT_EQ(dir.read(".qel/images/2-x.png"), "two");
  EXPECT_EQ(dir.read(".qel/images/y.png"), "three");
}

}  // namespace
}  // namespace qel::agent
