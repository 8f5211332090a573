// The app engine's bookkeeping: the session processes it launched, by the last
// path element of their session name, each launch kept until it is stopped.
// A child counts as alive until its waiter has seen it end (SessionChild), so a
// recycled pid is never taken for it. Thread-safe: the relay's request threads,
// the control API's threads and the signal watcher share it; mu_ guards only
// the table, and signalling and waiting happen without it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sys/time_format.h"

namespace qel {

class SessionChild;

// Sends the terminate (hard: kill) signal to a child's process group.
using Signaller = std::function<void(pid_t pid, bool hard)>;

// How long a stop waits after the terminate signal, and after the kill signal.
struct StopLimits {
  std::chrono::milliseconds term{5000};
  std::chrono::milliseconds kill{2000};
};

class EngineState {
 public:
  // `signal` defaults to killTree; tests put a fake in its place.
  explicit EngineState(Signaller signal = nullptr, StopLimits limits = {});

  const SystemTime started;

  // Records a launch under the last path element of `name`; earlier launches
  // of the same name stay recorded.
  void add(const std::string& name, std::shared_ptr<SessionChild> child);
  // The pid of the name's newest launch that is still alive.
  std::optional<pid_t> alive(const std::string& name) const;
  // How many recorded launches are alive.
  int running() const;
  // False when the name is not recorded; otherwise stops every launch of it
  // (stopAndWait) and forgets the name.
  bool stop(const std::string& name);
  // Empties the table and stops every launch at once: terminate, wait, kill.
  void stopAll();

 private:
  const Signaller signal_;
  const StopLimits limits_;
  mutable std::mutex mu_;  // leaf lock; guards children_
  std::map<std::string, std::vector<std::shared_ptr<SessionChild>>> children_;
};

// Stops children at once: the terminate signal to each one's group, up to
// limits.term for all to end, then the kill signal to those left and up to
// limits.kill more. Children that have already ended are left alone.
void stopAndWait(const std::vector<std::shared_ptr<SessionChild>>& children, const Signaller& signal,
                 StopLimits limits = {});

}  // namespace qel
