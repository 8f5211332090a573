// Background shell jobs and the completion notes not yet handed to the agent.
// Thread-safe: request threads start and look up jobs; each job's waiter thread
// records how it ended. `mu_` (bgMu) is a leaf lock.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qel {

class BgJobs {
 public:
  // Every note not yet handed over, oldest first; the list is emptied.
  std::vector<std::string> takeBGDone();
  // Whether at least one note waits.
  bool hasDone();
  void addDone(std::string note);

 private:
  std::mutex mu_;
  std::vector<std::string> done_;  // guarded by mu_
};

}  // namespace qel
