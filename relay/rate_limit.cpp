#include "rate_limit.h"

namespace qel::relay {

bool RateLimit::take(const std::string& key, int64_t now) {
  std::lock_guard lock(mu_);
  std::deque<int64_t>& times = taken_[key];
  while (!times.empty() && times.front() <= now - window_) times.pop_front();
  if (static_cast<int64_t>(times.size()) >= limit_) return false;
  times.push_back(now);
  return true;
}

void RateLimit::giveBack(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = taken_.find(key);
  if (it == taken_.end() || it->second.empty()) return;
  it->second.pop_back();
  if (it->second.empty()) taken_.erase(it);
}

void RateLimit::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  taken_.erase(key);
}

void RateLimit::prune(int64_t now) {
  std::lock_guard lock(mu_);
  for (auto it = taken_.begin(); it != taken_.end();) {
    std::deque<int64_t>& times = it->second;
    while (!times.empty() && times.front() <= now - window_) times.pop_front();
    it = times.empty() ? taken_.erase(it) : std::next(it);
  }
}

}  // namespace qel::relay
