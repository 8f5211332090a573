// Attempts per key (a client address) in a sliding time window: failed
// guesses of pairing codes and account keys, registrations. An attempt is
// taken before it is tried, so a burst of simultaneous calls gets exactly
// the limit's tries; one that turns out not to count is given back.
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace qel::relay {

class RateLimit {
 public:
  RateLimit(int limit, int64_t windowSeconds) : limit_(limit), window_(windowSeconds) {}

  // Takes one attempt for `key` at `now` (seconds); false when `key` has
  // taken the limit's attempts within the window already.
  bool take(const std::string& key, int64_t now);
  // Gives back one attempt `key` took: it succeeded and does not count.
  void giveBack(const std::string& key);
  // Forgets every attempt of `key`: it starts afresh.
  void forget(const std::string& key);
  // Forgets what has left the window, so the table holds only recent keys.
  void prune(int64_t now);

 private:
  const int limit_;
  const int64_t window_;
  std::mutex mu_;
  std::map<std::string, std::deque<int64_t>> taken_;  // guarded by mu_; oldest first
};

}  // namespace qel::relay
