// A session process launched by the daemon. One waiter thread marks its end
// before reaping it, so while it is unmarked its pid, and the process group it
// leads, cannot belong to another process: signals are sent only under the
// lock and only to an unmarked child. Thread-safe; shared by the launcher, the
// engine's table and the waiter.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qel {

class SessionChild {
 public:
  explicit SessionChild(pid_t pid) : pid_(pid) {}

  // Starts the waiter thread ("child-<pid>"): it waits for the end without
  // reaping, marks the child ended, then reaps it; it ends with the child.
  static std::shared_ptr<SessionChild> watch(pid_t pid);

  pid_t pid() const { return pid_; }
  bool running() const;
  void markEnded();
  // Calls send(pid) under the lock unless the child is marked ended; whether it did.
  bool signalIfRunning(const std::function<void(pid_t)>& send);
  // Whether the child has ended within `limit`.
  bool waitEnded(std::chrono::milliseconds limit);

 private:
  const pid_t pid_;
  mutable std::mutex mu_;
  std::condition_variable endedCv_;
  bool ended_ = false;  // guarded by mu_
};

}  // namespace qel
