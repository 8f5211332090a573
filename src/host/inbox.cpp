#include "host/inbox.h"

namespace qel {

bool Inbox::offer(std::string message) {
  {
    std::lock_guard lock(mu_);
    if (messages_.size() >= kCapacity) return false;
    messages_.push_back(std::move(message));
  }
  cv_.notify_all();
  return true;
}

void Inbox::put(std::string message) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return messages_.size() < kCapacity; });
    messages_.push_back(std::move(message));
  }
  cv_.notify_all();
}

void Inbox::putBack(std::string message) {
  {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(message));
  }
  cv_.notify_all();
}

std::vector<std::string> Inbox::drain() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu_);
    out.assign(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
    messages_.clear();
  }
  cv_.notify_all();  // Room for writers that wait.
  return out;
}

void Inbox::ringBackground() {
  {
    std::lock_guard lock(mu_);
    backgroundRung_ = true;
  }
  cv_.notify_all();
}

void Inbox::notifyAll() {
  { std::lock_guard lock(mu_); }  // Orders the change the waiter is about to test.
  cv_.notify_all();
}

Inbox::Waited Inbox::waitFirst(Clock::time_point deadline, bool takeBackground, const std::function<bool()>& ready) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!messages_.empty()) {
      Waited w{Woke::kMessage, std::move(messages_.front())};
      messages_.pop_front();
      lock.unlock();
      cv_.notify_all();
      return w;
    }
    if (takeBackground && backgroundRung_) {
      backgroundRung_ = false;
      return {Woke::kBackground, ""};
    }
    if (ready && ready()) return {Woke::kReady, ""};
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      return {Woke::kDeadline, ""};
    }
  }
}

}  // namespace qel
