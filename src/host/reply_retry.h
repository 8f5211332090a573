// Delivering a reply through a relay outage: what the relay's answer means
// for the reply, and the waits between attempts. Pure.
#pragma once

#include <chrono>
#include <optional>

namespace qel {

enum class ReplyFate {
  kDelivered,  // 2xx; or 409: the relay holds an answer already, from an attempt whose answer was lost
  kRetry,      // no answer, 408, 429 or 5xx: the relay is away, restarting or busy
  kRefused,    // any other status: the session or the request is gone; sending it again changes nothing
};
// `status` is 0 when no answer came.
ReplyFate replyFate(int status);

// The poll's backoff, 1, 2, 4, 8, 16, then 30 s, for as long as less than
// `patience` has passed since the first attempt.
class ReplyBackoff {
 public:
  explicit ReplyBackoff(std::chrono::seconds patience) : patience_(patience) {}
  // The wait before the next attempt; nullopt: give up.
  std::optional<std::chrono::seconds> next(std::chrono::steady_clock::duration sinceFirst);

 private:
  std::chrono::seconds patience_;
  std::chrono::seconds wait_{1};
};

}  // namespace qel
