// The one listening connection of a relay process: LISTENs on a channel and
// hands each notification's payload to a callback, on a thread of its own
// ("relay-pg-listen"). When the connection is lost it connects again (every
// second at first, then every five) and then calls `onReconnect`: whatever
// was announced meanwhile was missed, so everything must be looked at again.
// The constructor returns once the first LISTEN is in place (or has failed,
// and then the first connection that succeeds calls `onReconnect`), so no
// change made after it goes unheard. The thread lives until stop() or the
// destructor. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace qel::relay {

class PgListener {
 public:
  using OnPayload = std::function<void(const std::string& payload)>;
  PgListener(std::string url, std::string applicationName, std::string channel, OnPayload onPayload,
             std::function<void()> onReconnect);
  ~PgListener();  // stop()
  PgListener(const PgListener&) = delete;
  PgListener& operator=(const PgListener&) = delete;

  void stop();

 private:
  void run();
  // Waits up to `timeout` for the stop pipe; true when asked to stop.
  bool stopRequested(std::chrono::milliseconds timeout);

  std::string url_, applicationName_, channel_;
  OnPayload onPayload_;
  std::function<void()> onReconnect_;
  int stopPipe_[2] = {-1, -1};  // a byte written to [1] ends the thread
  std::promise<void> firstTry_;  // set by the thread after its first LISTEN, done or failed
  std::thread thread_;
};

}  // namespace qel::relay
