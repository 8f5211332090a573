/*
 * Runs qel-relayd as a HostProcess. start() builds the arguments, launches the binary and waits up
 * to ten seconds for the first stdout line, the base URL, from which it takes the port for later
 * restarts. The constructor starts it once, the destructor kills it with SIGKILL, and stop() sends
 * a signal and waits.
 */
#include "relayd_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace qel::testing {

using namespace std::chrono_literals;

RelaydProcess::RelaydProcess(std::string dataDir, std::vector<std::string> extraArgs)
    : dataDir_(std::move(dataDir)), extraArgs_(std::move(extraArgs)) {
  start();
}

RelaydProcess::~RelaydProcess() { stop(SIGKILL); }

bool RelaydProcess::start() {
  // port_ is 0 before the first start, which asks for any free port. Later starts reuse the port
  // read from the URL.
  std::vector<std::string> args{"-listen", "127.0.0.1:" + std::to_string(port_)};
  // A relay on a server database (-db among the extra arguments) keeps no state folder.
  if (std::find(extraArgs_.begin(), extraArgs_.end(), "-db") == extraArgs_.end()) {
    args.push_back("-data");
    args.push_back(dataDir_);
  }
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  // QEL_RELAYD_BINARY in the environment names another build to compare (benchmarks).
  const char* other = getenv("QEL_RELAYD_BINARY");
  std::string binary = other && *other ? other : QEL_RELAYD_BINARY;
  // HOME is the data folder's parent, such as the TempHome root for home.path("relay"). Assigning
  // process_ destroys any earlier HostProcess.
  process_ = std::make_unique<HostProcess>(args, HostOptions{.home = dataDir_ + "/..", .binary = binary});
  // The first line is the base URL.
  if (!process_->waitFor([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                         10s))
    return false;
  // On a timeout, url_ and port_ keep their earlier values: empty and 0 before the first start.
  std::string out = process_->stdoutText();
  url_ = out.substr(0, out.find('\n'));
  // The port is what follows the last colon, so a URL ending in :43512 gives 43512.
  port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  return true;
}

std::optional<int> RelaydProcess::stop(int sig) {
  // Never started, so there is nothing to signal.
  if (!process_) return std::nullopt;
  process_->sendSignal(sig);
  return process_->waitExit(10s);
}

bool RelaydProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return process_ && process_->waitForStderr(text, timeout);
}

std::string RelaydProcess::output() const {
  return process_ ? process_->stdoutText() + process_->stderrText() : "";
}

}  // namespace qel::testing
