#include "machine/engine_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "machine/session_child.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

// Records signals instead of sending them; a child "ends" when told to.
struct FakeSignals {
  std::mutex mu;
  std::vector<std::pair<pid_t, bool>> sent;
  std::map<pid_t, std::shared_ptr<SessionChild>> endOnTerm;  // these end at the terminate signal

  Signaller signaller() {
    return [this](pid_t pid, bool hard) {
      std::shared_ptr<SessionChild> child;
      {
        std::lock_guard<std::mutex> lock(mu);
        sent.emplace_back(pid, hard);
        if (endOnTerm.count(pid)) child = endOnTerm[pid];
      }
      // The real waiter marks from its own thread; here it may not block the signaller.
      if (child) std::thread([child] { child->markEnded(); }).detach();
    };
  }
  std::vector<std::pair<pid_t, bool>> signals() {
    std::lock_guard<std::mutex> lock(mu);
    return sent;
  }
};

TEST(EngineState, AnEndedChildIsNeitherAliveNorEverSignalled) {
  FakeSignals fake;
  EngineState eng(fake.signaller(), {50ms, 50ms});
  auto ended = std::make_shared<SessionChild>(4242);
  eng.add("proj-default", ended);
  EXPECT_EQ(eng.running(), 1);
  EXPECT_EQ(eng.alive("proj-default"), std::optional<pid_t>(4242));

  ended->markEnded();  // its pid may now belong to anyone
  EXPECT_EQ(eng.running(), 0);
  EXPECT_EQ(eng.alive("proj-default"), std::nullopt);
  EXPECT_TRUE(eng.stop("proj-default"));
  eng.add("again", ended);
  eng.stopAll();
  EXPECT_TRUE(fake.signals().empty());
  EXPECT_FALSE(eng.stop("proj-default"));  // forgotten
}

TEST(EngineState, EveryLaunchOfANameIsKeptAndStoppedByItsLastPathElement) {
  FakeSignals fake;
  EngineState eng(fake.signaller(), {10s, 50ms});  // both end at the terminate signal
  auto first = std::make_shared<SessionChild>(101);
  auto second = std::make_shared<SessionChild>(102);
  fake.endOnTerm = {{101, first}, {102, second}};
  eng.add("feature/x", first);
  eng.add("x", second);
  EXPECT_EQ(eng.running(), 2);
  EXPECT_EQ(eng.alive("x"), std::optional<pid_t>(102));
  EXPECT_TRUE(eng.stop("feature/x"));
  EXPECT_EQ(fake.signals(), (std::vector<std::pair<pid_t, bool>>{{101, false}, {102, false}}));
  EXPECT_EQ(eng.running(), 0);
  EXPECT_FALSE(eng.stop("x"));
}

TEST(EngineState, StopAllKillsWhatIgnoresTheTerminateSignal) {
  FakeSignals fake;
  EngineState eng(fake.signaller(), {1s, 50ms});
  auto polite = std::make_shared<SessionChild>(201);
  auto stubborn = std::make_shared<SessionChild>(202);
  fake.endOnTerm = {{201, polite}};
  eng.add("a", polite);
  eng.add("b", stubborn);
  eng.stopAll();
  auto sent = fake.signals();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::pair<pid_t, bool>>{{201, false}, {202, false}, {202, true}}));
  EXPECT_EQ(eng.running(), 0);  // the table is empty, whatever became of them
}

}  // namespace
}  // namespace qel
