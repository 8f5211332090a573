/*
 * Builds signal sets for the detaching signals, SIGWINCH and the job-control signals, blocks or
 * unblocks them in the calling thread, and waits on them with sigwait, which needs them blocked
 * first.
 */
#include "sys/signals.h"

#include <signal.h>
#include <unistd.h>

#include <initializer_list>

namespace qel {
namespace {

sigset_t termSet(bool withResize) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kTermSignals) sigaddset(&set, sig);
  // SIGWINCH is blocked with the others but waited on apart, by waitResizeSignal.
  if (withResize) sigaddset(&set, SIGWINCH);
  return set;
}

sigset_t jobSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTSTP, SIGTTIN, SIGCONT}) sigaddset(&set, sig);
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
  // sigwait returns an error number rather than setting errno; any failure just retries.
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

void blockJobSignals() {
  sigset_t set = jobSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockJobSignals() {
  sigset_t set = jobSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SessionSignal waitSessionSignal() {
  sigset_t set = jobSet();
  // One sigwait over both sets, so this thread takes either kind.
  for (int sig : kTermSignals) sigaddset(&set, sig);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (sig == SIGCONT) return SessionSignal::kContinue;
  if (sig == SIGTSTP || sig == SIGTTIN) return SessionSignal::kStop;
  // Anything else in the set is SIGINT, SIGTERM or SIGHUP.
  return SessionSignal::kDetach;
}

// SIGSTOP cannot be caught or blocked, so it stops the process even with job signals blocked.
void stopSelf() { ::kill(::getpid(), SIGSTOP); }

}  // namespace qel
