/*
 * Drives an end-to-end run: a relay process kept under home's relay folder, a host started against
 * it, and the qel agent binary joining with the code the host printed. The steps share home_,
 * relay_, host_ and code_, so the order matters: the relay must be up before startHost asks for
 * relayUrl(), and startHost must set code_ before join uses it. Each step reports a failure with
 * ADD_FAILURE and the process output, then returns false.
 */
#include "agent_flow.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace qel::testing {

using namespace std::chrono_literals;

// && stops at the first failure, so no host starts when the relay did not come up, and no join
// runs without a host.
bool AgentFlow::start(std::vector<std::string> hostArgs) {
  return startRelay() && startHost(std::move(hostArgs)) && join();
}

bool AgentFlow::startRelay() {
  bool started;
  // A relay kept from an earlier start is restarted, so a test can stop it and bring it back.
  if (relay_) {
    started = relay_->start();  // The same port and state: a restart.
  } else {
    home_.makeDir("relay", 0700);
    relay_ = std::make_unique<RelaydProcess>(home_.path("relay"));
    // The first start creates the process under a private 0700 folder; an empty URL means it never
    // came up.
    started = !relay_->url().empty();
  }
  if (!started) ADD_FAILURE() << "qel-relayd did not start:\n" << relay_->output();
  return started;
}

bool AgentFlow::stopRelay(int sig) {
  // Fails when no relay was started or stop() gives no value; relay_ is kept either way, so a
  // later startRelay restarts it.
  bool stopped = relay_ && relay_->stop(sig).has_value();
  if (!stopped) ADD_FAILURE() << "qel-relayd did not stop:\n" << (relay_ ? relay_->output() : "");
  return stopped;
}

bool AgentFlow::startHost(std::vector<std::string> hostArgs) {
  home_.makeDir("work");
  std::vector<std::string> args{"-relay", relayUrl()};
  args.insert(args.end(), hostArgs.begin(), hostArgs.end());
  host_ = std::make_unique<HostProcess>(args, HostOptions{.home = home_.path(), .cwd = home_.path("work")});
  if (!host_->waitForStdout("web console:", 10s)) {
    ADD_FAILURE() << "qel-host did not connect:\n" << host_->stdoutText() << host_->stderrText();
    return false;
  }
  // "Or with qel installed: qel join <relay> <code>" names the code of a new session.
  std::string out = host_->stdoutText();
  std::string marker = "qel join " + relayUrl() + " ";
  size_t at = out.find(marker);
  // Without the marker, code_ keeps its earlier value; without a newline after it, npos makes the
  // length huge and substr takes the rest.
  if (at != std::string::npos) code_ = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  return true;
}

bool AgentFlow::join() {
  // Creates home's agent folder before qel runs.
  home_.makeDir("agent");
  HostRun run = qel({"join", relayUrl(), code_});
  if (run.exitCode != 0) {
    ADD_FAILURE() << "qel join failed:\n" << run.out << run.err;
    return false;
  }
  return true;
}

HostRun AgentFlow::qel(std::vector<std::string> args, std::string stdinText, std::chrono::milliseconds timeout,
                       std::string cwd) {
  // An empty cwd stands for agentDir(); runHost waits up to the timeout for qel to finish.
  return runHost(std::move(args),
                 HostOptions{.home = home_.path(),
                             .cwd = cwd.empty() ? agentDir() : cwd,
                             .binary = QEL_AGENT_BINARY,
                             .stdinText = std::move(stdinText)},
                 timeout);
}

// Unlike qel(), this returns a running agent process that the caller reads from and stops itself.
std::unique_ptr<HostProcess> AgentFlow::startQel(std::vector<std::string> args) {
  return std::make_unique<HostProcess>(std::move(args),
                                       HostOptions{.home = home_.path(), .cwd = agentDir(), .binary = QEL_AGENT_BINARY});
}

}  // namespace qel::testing
