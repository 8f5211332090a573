// The user's messages on their way to the agent (the input queue, 64 texts)
// and the one-slot background signal, behind one mutex and condition variable
// so that a waiter can wait for the first of several sources. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qel {

class Inbox {
 public:
  static constexpr size_t kCapacity = 64;
  using Clock = std::chrono::steady_clock;

  // Offers a message without waiting; false (dropped) when the queue is full.
  bool offer(std::string message);
  // Puts a message, waiting while the queue is full.
  void put(std::string message);
  // Returns a message a waiter took to the end of the queue without waiting:
  // it may go one past the capacity, since the one who would drain the queue
  // may be the very request that put it back.
  void putBack(std::string message);
  // Every message waiting now, oldest first, without waiting for more.
  std::vector<std::string> drain();

  // Rings the background signal; a ring that finds it rung already is dropped.
  void ringBackground();
  // Wakes every waiter so that it looks at its `ready` test again (a job ended).
  void notifyAll();

  enum class Woke { kMessage, kBackground, kReady, kDeadline };
  struct Waited {
    Woke woke;
    std::string message;  // kMessage only
  };
  // Waits for the first of: a message (taken), the background signal (taken,
  // when `takeBackground`), `ready()` turning true (checked under the inbox's
  // lock; it may take leaf locks), or the deadline.
  Waited waitFirst(Clock::time_point deadline, bool takeBackground, const std::function<bool()>& ready = {});

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;  // guarded by mu_
  bool backgroundRung_ = false;       // guarded by mu_
};

}  // namespace qel
