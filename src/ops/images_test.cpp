/*
 * Tests pull-img argument parsing, including option placement and limits that read as 0. It also
 * runs the whole operation in a temporary folder holding a text file, a missing name, a folder, a
 * FIFO and a link to /dev/zero.
 */
#include "ops/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_home.h"

namespace qel {
namespace {

using testing::TempHome;

TEST(PullImgArgs, OptionsApplyToAllPathsAndBadLimitsReadAsZero) {
  struct Case {
    std::vector<std::string> args;
    bool raw;
    int limit;
    std::vector<std::string> paths;
  } cases[] = {
      {{}, false, 1568, {}},
      {{"a.png", "-raw", "b.png"}, true, 1568, {"a.png", "b.png"}},
      {{"-max", "800", "a.png"}, false, 800, {"a.png"}},
      {{"a.png", "-max", "abc"}, false, 0, {"a.png"}},
      {{"-max", "-5", "a.png"}, false, -5, {"a.png"}},
      {{"-max", "+7", "-max", "99999999999"}, false, 0, {}},
      {{"a.png", "-max"}, false, 1568, {"a.png"}},  // a last "-max" is dropped
      {{"-max", "-raw", "x"}, false, 0, {"x"}},     // "-max" takes the next argument, whatever it is
  };
  for (const Case& c : cases) {
    PullImgArgs parsed = parsePullImgArgs(c.args);
    EXPECT_EQ(parsed.raw, c.raw) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.limit, c.limit) << ::testing::PrintToString(c.args);
    EXPECT_EQ(parsed.paths, c.paths) << ::testing::PrintToString(c.args);
  }
}

TEST(PullImg, SendsWhatItCanAndReportsTheRest) {
  TempHome home;
  ASSERT_TRUE(home.write("notes.png", "not an image\n"));
  ASSERT_TRUE(home.makeDir("folder"));
  ASSERT_EQ(::mkfifo(home.path("pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", home.path("zero.png").c_str()), 0);

  // "-max 0" sits in the middle, yet it applies to every path because all arguments are parsed
  // before any file is loaded. The link to /dev/zero is followed, and the device is refused as not
  // a regular file.
  OpResult r = pullImg({"notes.png", "missing.png", "folder", "pipe", "zero.png", "-max", "0", "sub/../notes.png"},
                       home.path());
  EXPECT_EQ(r.output, "notes.png (13 bytes)\n"
                      "missing.png: open " + home.path("missing.png") + ": no such file or directory\n"
                      "folder: not a regular file\n"
                      "pipe: not a regular file\n"
                      "zero.png: not a regular file\n"
                      "sub/../notes.png (13 bytes)\n");
  EXPECT_EQ(r.exitCode, 1);
  // Both attachments are named "notes.png": "sub/../notes.png" keeps only its base name.
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].name, "notes.png");
  EXPECT_EQ(r.files[0].data, "not an image\n");  // scaling failed: the source
  EXPECT_EQ(r.files[1].name, "notes.png");

  // With only an option and no path, the result is empty output, exit code 0 and no files.
  OpResult none = pullImg({"-raw"}, home.path());
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_TRUE(none.files.empty());
}

}  // namespace
}  // namespace qel
