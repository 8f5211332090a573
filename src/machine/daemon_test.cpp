/*
 * Tests the daemon's naming rule against saved session files in a temporary home, along with
 * session-spawning helpers and the control API's token check.
 */
#include "machine/daemon.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "host/session_names.h"
#include "machine/control_api.h"
#include "machine/spawn_session.h"
#include "sys/files.h"
#include "temp_home.h"

namespace qel {
namespace {

class ChooseName : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is redirected so that sessionDir() resolves inside the temporary tree; TearDown
    // restores the old value, or an empty one if HOME was unset.
    oldHome_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", temp_.path().c_str(), 1);
    ASSERT_TRUE(makeDirs(sessionDir(), 0700).ok());
  }
  void TearDown() override { setenv("HOME", oldHome_.c_str(), 1); }
  void save(const std::string& name) {
    // Only the file's presence matters to chooseName, so "{}" is enough for the content.
    ASSERT_TRUE(writeFileAtomic(joinPath(sessionDir(), name + ".json"), "{}", 0600).ok());
  }
  testing::TempHome temp_;
  std::string oldHome_;
};

TEST_F(ChooseName, DefaultThenNextFreeNumberSkippingNamesBeingStarted) {
  struct Case {
    std::vector<std::string> saved;
    std::set<std::string> reserved;
    std::string given;
    std::string want;
  };
  const Case cases[] = {
      {{}, {}, "", "proj-default"},
      {{"proj-default"}, {}, "", "proj-2"},
      {{"proj-default", "proj-2"}, {"proj-3"}, "", "proj-4"},
      {{}, {"proj-default"}, "", "proj-2"},
      {{}, {}, "work", "proj-work"},
      {{"work"}, {}, "work", "work"},
      {{}, {}, "-x", "proj--x"},
      {{}, {}, "feature/x", "proj-feature/x"},
  };
  for (const Case& c : cases) {
    for (const std::string& name : c.saved) save(name);
    EXPECT_EQ(chooseName("proj", c.given, c.reserved), c.want) << "given " << c.given;
    // Each case removes its saved files, so the next case starts from an empty session folder.
    for (const std::string& name : c.saved) (void)removeFile(joinPath(sessionDir(), name + ".json"));
  }
}

TEST(SpawnSession, TheAccountKeyReplacesAnInheritedOne) {
  // Every inherited QEL_KEY entry is dropped and the new key is appended last; QEL_KEYS is a
  // different variable and stays.
  EXPECT_EQ(withKey({"A=1", "QEL_KEY=old", "B=2", "QEL_KEY=older", "QEL_KEYS=x"}, "new"),
            (std::vector<std::string>{"A=1", "B=2", "QEL_KEYS=x", "QEL_KEY=new"}));
}

TEST(SpawnSession, LastLinesOfALog) {
  // Trailing blank lines don't count toward the five, so the result runs from b to f.
  EXPECT_EQ(lastLines("\n a\nb\nc\nd\ne\nf\n\n", 5), "b\nc\nd\ne\nf");
  EXPECT_EQ(lastLines("only\n", 5), "only");
  EXPECT_EQ(lastLines("", 5), "");
}

TEST(ControlApi, TheTokenPassesBareOrAfterBearer) {
  const std::string token = "0123456789abcdef";
  struct Case {
    std::string header;
    bool ok;
  };
  const Case cases[] = {
      {"Bearer 0123456789abcdef", true}, {"0123456789abcdef", true},         {"bearer 0123456789abcdef", false},
      {"Bearer 0123456789abcdeF", false}, {"Bearer 0123456789abcde", false}, {"", false},
      {"Bearer  0123456789abcdef", false},
  };
  for (const Case& c : cases) EXPECT_EQ(authorized(c.header, token), c.ok) << c.header;
}

}  // namespace
}  // namespace qel
