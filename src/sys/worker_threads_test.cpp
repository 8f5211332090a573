#include "sys/worker_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qel {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until all of them have started: done only if no
// job waited for another, kept threads taken first and new ones after them.
TEST(WorkerThreads, EveryJobStartsAtOnceWhileOthersHoldTheirThreads) {
  constexpr int kJobs = 20;
  for (int round = 0; round < 2; ++round) {
    std::mutex mu;
    std::condition_variable changed;
    int started = 0, sawAll = 0, ended = 0;
    for (int i = 0; i < kJobs; ++i) {
      runOnOwnThread([&] {
        std::unique_lock lock(mu);
        ++started;
        changed.notify_all();
        if (changed.wait_for(lock, 10s, [&] { return started == kJobs; })) ++sawAll;
        ++ended;
        changed.notify_all();
      });
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return ended == kJobs; }));
    EXPECT_EQ(sawAll, kJobs) << "round " << round;
  }
}

TEST(WorkerThreads, ReusesThreadsWhoseJobHasEnded) {
  thread_local int jobsHere = 0;
  std::mutex mu;
  std::condition_variable changed;
  int done = 0, reused = 0;
  for (int i = 0; i < 100; ++i) {
    runOnOwnThread([&] {
      bool again = ++jobsHere > 1;
      std::lock_guard lock(mu);
      reused += again;
      ++done;
      changed.notify_all();
    });
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return done == i + 1; }));
  }
  EXPECT_GT(reused, 0);
}

}  // namespace
}  // namespace qel
