/*
 * Tests checkPrivateDir and makePrivateDir over permission bits, absent paths, plain files, links
 * and another user's folder. Also tests that writeFileAtomic does not write through links planted
 * at its temporary names.
 */
#include "sys/private_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/files.h"
#include "sys/text.h"
#include "temp_home.h"

namespace qel {
namespace {

TEST(PrivateDir, OnlyGroupOrOtherWriteIsRefused) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  // Only group or other write bits fail: read-only 0500 passes, and the sticky 01777 still fails.
  const Case cases[] = {
      {0700, true}, {0755, true}, {0750, true}, {0500, true},
      {0770, false}, {0720, false}, {0702, false}, {0777, false}, {01777, false},
  };
  testing::TempHome home;
  for (const Case& c : cases) {
    // Using the mode in decimal makes each case's folder name distinct.
    std::string dir = home.path(concat({"d", std::to_string(c.mode)}));
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    // mkdir's mode is narrowed by the umask, so chmod sets the exact bits afterwards.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    Status s = checkPrivateDir(dir);
    EXPECT_EQ(s.ok(), c.ok) << std::oct << c.mode << " " << s.message();
    if (!c.ok) {
      EXPECT_EQ(s.message(), dir + " is writable by other users, so it is not safe for private files; "
                                   "make it yours alone with: chmod go-w " + dir);
    }
  }
}

TEST(PrivateDir, AbsentIsFineAndMadePrivate) {
  testing::TempHome home;
  EXPECT_TRUE(checkPrivateDir(home.path("none")).ok());
  EXPECT_TRUE(makePrivateDir(home.path("a/b"), 0700).ok());
  // The new leaf folder keeps exactly the 0700 it was made with.
  EXPECT_EQ(home.mode("a/b"), 0700u);
  // A file where the folder should be holds nothing, and cannot be made one;
  // a link to a loose folder is judged by that folder.
  home.write("file", "x");
  EXPECT_TRUE(checkPrivateDir(home.path("file")).ok());
  // The message is makeDirs' own; checkPrivateDir is never reached.
  EXPECT_EQ(makePrivateDir(home.path("file"), 0700).message(), "mkdir " + home.path("file") + ": not a directory");
  home.makeDir("loose");
  ASSERT_EQ(::chmod(home.path("loose").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(home.path("loose").c_str(), home.path("link").c_str()), 0);
  // stat follows the link, so the 0777 target is judged and refused.
  EXPECT_EQ(makePrivateDir(home.path("link"), 0700).code(), Code::kPermissionDenied);
}

TEST(PrivateDir, AFolderOfAnotherUserIsRefused) {
  // Handing a folder to another uid needs chown, which only root may do here.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  testing::TempHome home;
  home.makeDir("theirs", 0700);
  // 65534 is neither root nor the runner, so the owner check fails.
  ASSERT_EQ(::chown(home.path("theirs").c_str(), 65534, 65534), 0);
  Status s = makePrivateDir(home.path("theirs"), 0700);
  EXPECT_EQ(s.message(), home.path("theirs") +
                             " belongs to another user (uid 65534), so it is not safe for private files; remove "
                             "it and start again");
}

TEST(WriteFileAtomic, NeverWritesThroughALinkAtATemporaryName) {
  testing::TempHome home;
  home.write("target", "theirs");
  // Links sit at both a plain and a pattern-style temporary name, each pointing at the target.
  for (const char* name : {"f.tmp", "f.tmp-XXXXXX"})
    ASSERT_EQ(::symlink(home.path("target").c_str(), home.path(name).c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(home.path("f"), "mine", 0600).ok());
  EXPECT_EQ(home.read("f"), "mine");
  // The target keeps its text, so neither link was written through.
  EXPECT_EQ(home.read("target"), "theirs");
  EXPECT_EQ(home.mode("f"), 0600u);
  // Only the planted links stay beside the new file: no temporary is left.
  EXPECT_EQ(*listDir(home.path()), (std::vector<std::string>{"f", "f.tmp", "f.tmp-XXXXXX", "target"}));
}

}  // namespace
}  // namespace qel
