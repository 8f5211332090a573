/*
 * Implements SessionChild's ended flag and the detached waiter thread that sets it.
 */
#include "machine/session_child.h"

#include <thread>

#include "sys/process.h"

namespace qel {

std::shared_ptr<SessionChild> SessionChild::watch(pid_t pid) {
  auto child = std::make_shared<SessionChild>(pid);
  std::thread([child] {
    (void)awaitExit(child->pid());
    // Marking comes before reaping, so the pid cannot be reused while the child still reads as
    // running.
    child->markEnded();
    (void)reapChild(child->pid());
  }).detach();
  return child;
}

bool SessionChild::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !ended_;
}

void SessionChild::markEnded() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  endedCv_.notify_all();
}

bool SessionChild::signalIfRunning(const std::function<void(pid_t)>& send) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ended_) return false;
  send(pid_);
  return true;
}

bool SessionChild::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked before any wait, so an ended child returns true at once, even with a
  // zero limit.
  return endedCv_.wait_for(lock, limit, [this] { return ended_; });
}

}  // namespace qel
