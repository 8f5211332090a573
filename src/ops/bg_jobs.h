// Background shell jobs (bgJobs) and the completion notes not yet handed to the
// agent (bgDone). Thread-safe: request threads start and look up jobs; each
// job's waiter thread ("job-<pid>", ends with its job) records how it ended.
// bgMu is a leaf lock: nothing else is locked while it is held, and the
// end-of-job callback runs after it is released.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ops/op_result.h"
#include "sys/process.h"

namespace qel {

struct BgJob {
  BgJob(pid_t p, std::string log) : pid(p), logPath(std::move(log)) {}
  const pid_t pid;  // the shell's process id, also its process group id
  const std::string logPath;
  std::atomic<bool> done{false};  // raised once when the job has ended; orders `exit` before readers
  std::atomic<int> exit{0};       // valid once `done` is raised
};

class BgJobs {
 public:
  // `onJobEnd` runs on a job's waiter thread after its note was added
  // (the host rings its background signal there).
  explicit BgJobs(std::function<void()> onJobEnd = {});

  // Starts the command as a background job writing into a new log in `logsDir`
  // (made 0755 when missing); the reply names the pid and the log.
  OpResult startBG(const Command& command, const std::string& logsDir);

  // The jobs with that process id, or every job for 0, by ascending pid.
  std::vector<std::shared_ptr<const BgJob>> select(int64_t pid);

  // Every note not yet handed over, oldest first; the list is emptied.
  std::vector<std::string> takeBGDone();
  // Whether at least one note waits.
  bool hasDone();
  void addDone(std::string note);

 private:
  struct State {
    std::function<void()> onJobEnd;  // immutable
    std::mutex bgMu;
    std::map<pid_t, std::shared_ptr<BgJob>> bgJobs;  // guarded by bgMu; never shrinks
    std::vector<std::string> bgDone;                 // guarded by bgMu
  };
  static void waitJob(const std::shared_ptr<State>& state, const std::shared_ptr<BgJob>& job);

  // Shared with the waiter threads, which may outlive this object.
  std::shared_ptr<State> state_;
};

// The log name of a job started at `t`, local time to the millisecond:
// "20250301-094502.007.log"; the n-th (n > 1) of one millisecond gets
// "20250301-094502.007-n.log".
std::string logName(std::chrono::system_clock::time_point t, int n = 1);

// The last n lines of a file as one text, trailing line breaks dropped; "" when
// it cannot be read. At most the file's last kOutputBound bytes are looked at.
std::string tail(const std::string& path, int n);
// The same for a text already in memory.
std::string tailText(std::string_view text, int n);

}  // namespace qel
