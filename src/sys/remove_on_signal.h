// Removes a file when an interrupt, terminate or hang-up signal ends the
// process while the guard lives, then lets the signal end the process as it
// would have. For a file that must not outlive an interrupted run, such as a
// half-downloaded program. One guard at a time, made on the main thread
// before other threads start.
#pragma once

#include <signal.h>

#include <string>

namespace qel {

class RemoveOnSignal {
 public:
  explicit RemoveOnSignal(const std::string& path);
  ~RemoveOnSignal();  // Puts the earlier handlers back.
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

 private:
  struct sigaction earlier_[3];
};

}  // namespace qel
