// The relay's held calls (host polls, agents waiting for a reply or events)
// while nothing has happened for them: a timer and an entry per call, woken
// when their session changes. Each check runs on the worker pool, one at a
// time per call; a change during a check makes it run again. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <vector>

#include "http/http_server.h"
#include "service.h"
#include "worker_pool.h"

namespace qel::relay {

class HeldCalls {
 public:
  explicit HeldCalls(WorkerPool& pool) : pool_(pool) {}

  // Holds `held` until it answers: at once when its session has changed since
  // it was started, else when woken, or at its deadline.
  void add(std::unique_ptr<HeldCall> held, std::shared_ptr<Responder> responder);
  // The session changed: its held calls on `topic` (all of them for an empty
  // topic) look again.
  void wake(int64_t sessionId, const std::string& topic);
  void wakeAll();
  // Drops every held call unanswered (the server has stopped).
  void clear();

 private:
  struct Entry {
    std::unique_ptr<HeldCall> held;
    std::string topic;
    std::shared_ptr<Responder> responder;
    bool checking = false;  // a check is running on a worker
    bool again = false;     // woken during that check
    bool gone = false;      // its client went away: let go without an answer
    bool done = false;
  };
  void schedule(const std::shared_ptr<Entry>& entry);
  void check(const std::shared_ptr<Entry>& entry);
  void drop(const std::shared_ptr<Entry>& entry);
  // REQUIRES: mu_ held.
  void forgetLocked(const std::shared_ptr<Entry>& entry);

  WorkerPool& pool_;
  std::mutex mu_;  // leaf lock: held calls' checks take the service's lock, never under this one
  std::map<int64_t, std::vector<std::shared_ptr<Entry>>> bySession_;  // guarded by mu_
};

}  // namespace qel::relay
