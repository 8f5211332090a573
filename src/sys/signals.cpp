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

}  // namespace qel
