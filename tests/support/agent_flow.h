// The whole system on one machine, as tests and benchmarks meet it: the real
// qel-relayd on a free loopback port with its state in the temporary home, the
// real qel-host paired with it in `work/`, and the real `qel` run as the agent
// in `agent/`.
//
//   TempHome home;
//   AgentFlow flow(home);
//   ASSERT_TRUE(flow.start());                        // relay, host, qel join
//   HostRun run = flow.qel({"bash", "ls"});
//   EXPECT_EQ(run.exitCode, 0);
//
// One test thread owns it.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host_process.h"
#include "relayd_process.h"
#include "temp_home.h"

namespace qel::testing {

class AgentFlow {
 public:
  explicit AgentFlow(const TempHome& home) : home_(home) {}

  // Starts the relay and the host and joins as the agent; false (with the
  // test failed) when any step does not come about in time.
  bool start(std::vector<std::string> hostArgs = {});
  bool startRelay();
  bool startHost(std::vector<std::string> hostArgs = {});
  bool join();

  // Ends the relay with `sig` (SIGKILL: a crash) and waits for it; startRelay()
  // brings it back on the same port with the same state.
  bool stopRelay(int sig = SIGTERM);

  // Runs `qel args...` in the agent's folder (or `cwd`) to its end.
  HostRun qel(std::vector<std::string> args, std::string stdinText = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(60), std::string cwd = "");
  // Starts `qel args...` and returns at once, for a command that waits.
  std::unique_ptr<HostProcess> startQel(std::vector<std::string> args);

  const std::string& relayUrl() const { return relay_->url(); }
  const std::string& code() const { return code_; }
  HostProcess& host() { return *host_; }
  std::string workDir() const { return home_.path("work"); }
  std::string agentDir() const { return home_.path("agent"); }

 private:
  const TempHome& home_;
  std::unique_ptr<RelaydProcess> relay_;
  std::unique_ptr<HostProcess> host_;
  std::string code_;
};

}  // namespace qel::testing
