// The real qel-relayd run by a test, on 127.0.0.1 with its state in a folder
// the test owns; restarting it on the same port and folder is a relay restart.
//
//   TempHome home;
//   RelaydProcess relay(home.path("relay"));          // any free port
//   ASSERT_FALSE(relay.url().empty()) << relay.output();
//   HostProcess host({"-relay", relay.url()}, {.home = home.path()});
//   relay.stop(SIGKILL);                               // a crash
//   relay.start();                                     // same port, same state
//
// Thread-safe as HostProcess is; start and stop from the test's thread.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_process.h"

namespace qel::testing {

class RelaydProcess {
 public:
  // Starts at once; `extraArgs` follow -listen and -data (no -data when they hold -db).
  explicit RelaydProcess(std::string dataDir, std::vector<std::string> extraArgs = {});
  ~RelaydProcess();

  // Starts it again (after stop) on the port it had, with the same state.
  // False when it did not print its URL in time.
  bool start();
  // Ends it with `sig` and waits; the exit code, nullopt when it lingered.
  std::optional<int> stop(int sig = SIGTERM);

  const std::string& url() const { return url_; }  // empty until it has started
  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  std::string output() const;  // what it printed, both streams
  // Waits until its standard error holds `text`.
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  std::string dataDir_;
  std::vector<std::string> extraArgs_;
  int port_ = 0;
  std::string url_;
  std::unique_ptr<HostProcess> process_;
};

}  // namespace qel::testing
