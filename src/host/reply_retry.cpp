/*
 * Sorts a relay's answer to a reply into delivered, retry or refused, and spaces the retries with
 * doubling waits capped at 30 s until the patience runs out.
 */
#include "host/reply_retry.h"

#include <algorithm>

namespace qel {
namespace {

constexpr std::chrono::seconds kMaxWait{30};

}  // namespace

ReplyFate replyFate(int status) {
  if ((status >= 200 && status <= 299) || status == 409) return ReplyFate::kDelivered;
  if (status == 0 || status == 408 || status == 429 || status >= 500) return ReplyFate::kRetry;
  return ReplyFate::kRefused;
}

// Patience is measured from the first attempt in real time, not summed from the waits, so slow
// attempts use it up too.
std::optional<std::chrono::seconds> ReplyBackoff::next(std::chrono::steady_clock::duration sinceFirst) {
  if (sinceFirst >= patience_) return std::nullopt;
  std::chrono::seconds wait = wait_;
  wait_ = std::min(wait_ * 2, kMaxWait);
  return wait;
}

}  // namespace qel
