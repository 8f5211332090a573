#include "sys/signals.h"

#include <signal.h>

namespace qel {
namespace {

sigset_t termSet(bool withResize) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTermSignals) sigaddset(&set, sig);
  if (withResize) sigaddset(&set, SIGWINCH);
  return set;
}

}  // namespace

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void blockSignals() {
  sigset_t set = termSet(true);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockSignals() {
  sigset_t set = termSet(true);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int waitTermSignal() {
  sigset_t set = termSet(false);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

void waitResizeSignal() {
  // A handler of its own: some systems drop a blocked signal whose action is to
  // be ignored, which is SIGWINCH's default. It never runs while the signal is blocked.
  static const bool handled = [] {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    return sigaction(SIGWINCH, &action, nullptr) == 0;
  }();
  (void)handled;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGWINCH);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace qel
