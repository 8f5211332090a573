#include "sys/worker_threads.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace qel {
namespace {

// A thread whose job has ended waits this long for the next one; after a burst
// at most kMaxIdle threads stay, and those too end once the wait is over.
// Long enough for requests in quick succession, short against an agent's pauses.
constexpr std::chrono::seconds kLinger{2};
constexpr int kMaxIdle = 8;

class Workers {
 public:
  void run(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      if (unclaimed_ > 0) {  // an idle thread takes it
        --unclaimed_;
        handed_.push_back(std::move(job));
        wake_.notify_one();
        return;
      }
    }
    // Ends when no job comes within the linger after its last one.
    std::thread([this, job = std::move(job)]() mutable {
      job();
      job = nullptr;  // what the job holds goes with it, not with the next wait
      while (nextJob(job)) {
        job();
        job = nullptr;
      }
    }).detach();
  }

 private:
  // Waits for a job handed to an idle thread; false when none came in time.
  bool nextJob(std::function<void()>& job) {
    std::unique_lock lock(mu_);
    if (idle_ >= kMaxIdle) return false;
    ++idle_;
    ++unclaimed_;
    wake_.wait_for(lock, kLinger, [&] { return !handed_.empty(); });
    --idle_;
    if (handed_.empty()) {  // nothing came: this thread was never claimed
      --unclaimed_;
      return false;
    }
    job = std::move(handed_.front());
    handed_.pop_front();
    return true;
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> handed_;  // jobs claimed from idle threads, not yet taken
  int idle_ = 0;       // threads waiting in nextJob
  int unclaimed_ = 0;  // of those, how many no job has been handed to yet
};

}  // namespace

void runOnOwnThread(std::function<void()> job) {
  static Workers* workers = new Workers;  // Lives for the process: detached threads use it until exit.
  workers->run(std::move(job));
}

}  // namespace qel
