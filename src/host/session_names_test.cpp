/*
 * Checks session-name resolution, free-name numbering, session file paths and key loading with
 * HOME pointed at a temporary folder. The fixture swaps HOME in SetUp and puts the old value back
 * in TearDown. save() writes an empty "{}" session file so name lookups count that name as saved.
 */
#include "host/session_names.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "sys/files.h"
#include "temp_home.h"

namespace qel {
namespace {

// Each case runs with HOME in a fresh folder holding the given saved sessions.
class SessionNames : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.path();
    // An unset HOME is remembered as empty, so TearDown sets HOME to "" rather than unsetting it.
    oldHome_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { setenv("HOME", oldHome_.c_str(), 1); }
  void save(const std::string& name) {
    ASSERT_TRUE(makeDirs(sessionDir(), 0700).ok());
    ASSERT_TRUE(writeFileAtomic(joinPath(sessionDir(), name + ".json"), "{}", 0600).ok());
  }
  testing::TempHome temp_;
  std::string home_, oldHome_;
};

TEST_F(SessionNames, ResolvesGivenNames) {
  EXPECT_EQ(resolveName("app", "work"), "app-work");
  EXPECT_EQ(resolveName("app", "app-other"), "app-other");
  save("work");
  // With only work.json saved, the bare name wins over the folder-prefixed one; once app-work.json
  // exists the prefixed name wins again.
  EXPECT_EQ(resolveName("app", "work"), "work");
  save("app-work");
  EXPECT_EQ(resolveName("app", "work"), "app-work");
}

TEST_F(SessionNames, NextFreeNameSkipsSavedNumbers) {
  EXPECT_EQ(nextFreeName("app"), "app-2");
  save("app-2");
  save("app-3");
  EXPECT_EQ(nextFreeName("app"), "app-4");
}

TEST_F(SessionNames, SessionFileUsesTheLastPathElement) {
  sessionName = "team/app-x";
  EXPECT_EQ(sessionFile(), home_ + "/.qel-host/sessions/app-x.json");
  // sessionName is process-wide, so it is reset for the cases that follow.
  sessionName = "default";
}

TEST_F(SessionNames, LoadKeyPrefersFlagThenEnvironmentThenFile) {
  unsetenv("QEL_KEY");
  EXPECT_EQ(loadKey(""), "");
  ASSERT_TRUE(makeDirs(stateDir(), 0700).ok());
  ASSERT_TRUE(writeFileAtomic(keyFile(), "  saved-key \n", 0600).ok());
  EXPECT_EQ(loadKey(""), "saved-key");
  setenv("QEL_KEY", "env-key", 1);
  EXPECT_EQ(loadKey(""), "env-key");
  EXPECT_EQ(loadKey("flag-key"), "flag-key");
  unsetenv("QEL_KEY");
}

}  // namespace
}  // namespace qel
