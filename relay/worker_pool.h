// A fixed set of threads ("relay-work-N") that run the relay's calls: the
// store's work happens here, off the HTTP loop, so a slow call holds up one
// worker and not every connection. Thread-safe; the destructor runs what is
// queued and joins the threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qel::relay {

class WorkerPool {
 public:
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;        // each ends when stopping_ and nothing is queued
};

}  // namespace qel::relay
