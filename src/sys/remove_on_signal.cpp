#include "sys/remove_on_signal.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace qel {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler, so a plain buffer: a std::string may be mid-change.
char guardedPath[PATH_MAX + 1];

void removeThenDie(int sig) {
  ::unlink(guardedPath);
  // SA_RESETHAND has put the default back: once this returns, the signal
  // raised again ends the process as it would have without us.
  ::raise(sig);
}

}  // namespace

RemoveOnSignal::RemoveOnSignal(const std::string& path) {
  // A path cut short could name another file: such a one goes unguarded.
  bool fits = path.size() <= PATH_MAX;
  std::memcpy(guardedPath, path.c_str(), fits ? path.size() + 1 : 1);
  if (!fits) guardedPath[0] = '\0';
  struct sigaction action = {};
  action.sa_handler = removeThenDie;
  action.sa_flags = SA_RESETHAND;
  sigfillset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], nullptr, &earlier_[i]);
    // An ignored signal (a hang-up under nohup) stays ignored.
    if (fits && earlier_[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &action, nullptr);
  }
}

RemoveOnSignal::~RemoveOnSignal() {
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &earlier_[i], nullptr);
  guardedPath[0] = '\0';
}

}  // namespace qel
