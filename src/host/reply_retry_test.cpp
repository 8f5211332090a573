/*
 * Tests how each status sorts into delivered, retry or refused, and the waits ReplyBackoff gives
 * for several patience values, including when attempts themselves take time.
 */
#include "host/reply_retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel {
namespace {

using std::chrono::seconds;

TEST(ReplyFate, AlreadyAnsweredCountsAsDeliveredAndOnlyPassingTroubleIsRetried) {
  struct Case {
    int status;
    ReplyFate fate;
  } cases[] = {
      {200, ReplyFate::kDelivered}, {204, ReplyFate::kDelivered}, {409, ReplyFate::kDelivered},
      {0, ReplyFate::kRetry},       {408, ReplyFate::kRetry},     {429, ReplyFate::kRetry},
      {500, ReplyFate::kRetry},     {502, ReplyFate::kRetry},     {503, ReplyFate::kRetry},
      {400, ReplyFate::kRefused},   {401, ReplyFate::kRefused},   {403, ReplyFate::kRefused},
      {404, ReplyFate::kRefused},   {410, ReplyFate::kRefused},   {413, ReplyFate::kRefused},
      {302, ReplyFate::kRefused},   {101, ReplyFate::kRefused},
  };
  // Streams the status so that a failing case names it.
  for (const Case& c : cases) EXPECT_EQ(replyFate(c.status), c.fate) << c.status;
}

// The waits an outage that never ends gets, attempts taking no time.
std::vector<long> waitsUntilGivenUp(seconds patience) {
  ReplyBackoff backoff(patience);
  std::vector<long> waits;
  seconds elapsed{0};
  while (std::optional<seconds> wait = backoff.next(elapsed)) {
    waits.push_back(static_cast<long>(wait->count()));
    elapsed += *wait;
    // Stops a backoff that never gives up from looping for ever; the test then fails on the long
    // list.
    if (waits.size() > 100) break;
  }
  return waits;
}

TEST(ReplyBackoff, FollowsThePollsBackoffForAboutTwoMinutes) {
  // Attempts at 0, 1, 3, 7, 15, 31, 61, 91 and 121 s; none after two minutes.
  EXPECT_EQ(waitsUntilGivenUp(seconds(120)), (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
  // With patience 1, the call at 0 s gives a 1 s wait, and the call at 1 s is not below patience,
  // so there is one wait.
  EXPECT_EQ(waitsUntilGivenUp(seconds(1)), (std::vector<long>{1}));
  // With patience 0, even the first call gives up, so there is no retry at all.
  EXPECT_EQ(waitsUntilGivenUp(seconds(0)), (std::vector<long>{}));
}

TEST(ReplyBackoff, SlowAttemptsUseUpThePatience) {
  ReplyBackoff backoff(seconds(120));
  // The wait still starts at 1 s: only elapsed time, not the number of attempts, decides when to
  // give up.
  EXPECT_EQ(backoff.next(seconds(60)), seconds(1));   // one attempt ran into the client's time limit
  EXPECT_EQ(backoff.next(seconds(121)), std::nullopt);  // the next one too
}

}  // namespace
}  // namespace qel
