#include "host/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sys/text.h"

namespace qel {
namespace {

using namespace std::chrono_literals;

TEST(Inbox, OfferDropsWhenFullAndPutWaitsForRoom) {
  Inbox inbox;
  for (size_t i = 0; i < Inbox::kCapacity; ++i) ASSERT_TRUE(inbox.offer(concat({"m", std::to_string(i)})));
  EXPECT_FALSE(inbox.offer("dropped"));

  std::thread writer([&] { inbox.put("late"); });  // Blocks until drained.
  std::vector<std::string> first = inbox.drain();
  writer.join();
  EXPECT_EQ(first.size(), Inbox::kCapacity);
  EXPECT_EQ(first.front(), "m0");
  EXPECT_EQ(inbox.drain(), std::vector<std::string>{"late"});
}

TEST(Inbox, PutBackNeverWaitsEvenWhenTheQueueFilledMeanwhile) {
  Inbox inbox;
  inbox.offer("taken");
  Inbox::Waited w = inbox.waitFirst(Inbox::Clock::now() + 1s, false);
  for (size_t i = 0; i < Inbox::kCapacity; ++i) ASSERT_TRUE(inbox.offer("new"));
  inbox.putBack(w.message);  // Returns at once.
  std::vector<std::string> all = inbox.drain();
  ASSERT_EQ(all.size(), Inbox::kCapacity + 1);
  EXPECT_EQ(all.back(), "taken");
}

TEST(Inbox, WaitTakesOneMessageOldestFirst) {
  Inbox inbox;
  inbox.offer("older");
  inbox.offer("newer");
  Inbox::Waited w = inbox.waitFirst(Inbox::Clock::now() + 1s, true);
  EXPECT_EQ(w.woke, Inbox::Woke::kMessage);
  EXPECT_EQ(w.message, "older");
  EXPECT_EQ(inbox.drain(), std::vector<std::string>{"newer"});
}

TEST(Inbox, BackgroundSignalHasOneSlot) {
  Inbox inbox;
  inbox.ringBackground();
  inbox.ringBackground();
  auto soon = Inbox::Clock::now() + 50ms;
  EXPECT_EQ(inbox.waitFirst(soon, true).woke, Inbox::Woke::kBackground);
  EXPECT_EQ(inbox.waitFirst(soon, true).woke, Inbox::Woke::kDeadline);
}

TEST(Inbox, WakesForAMessageFromAnotherThreadAndForReadiness) {
  Inbox inbox;
  std::thread sender([&] { inbox.offer("hello"); });
  Inbox::Waited w = inbox.waitFirst(Inbox::Clock::now() + 10s, false);
  sender.join();
  EXPECT_EQ(w.message, "hello");

  std::atomic<bool> done{false};
  std::thread ender([&] {
    done = true;  // A job ended...
    inbox.notifyAll();  // ...and says so.
  });
  EXPECT_EQ(inbox.waitFirst(Inbox::Clock::now() + 10s, false, [&] { return done.load(); }).woke,
            Inbox::Woke::kReady);
  ender.join();
}

}  // namespace
}  // namespace qel
