// Signals arrive in one watcher thread: start-up blocks them in the main thread
// before other threads start (threads inherit the mask), then one thread takes
// them with sigwait. Children get default dispositions and an empty mask back.
#pragma once

namespace qel {

// Interrupt, terminate and hang-up: the signals that detach a session.
inline constexpr int kTermSignals[] = {2 /*SIGINT*/, 15 /*SIGTERM*/, 1 /*SIGHUP*/};

void ignoreSigpipe();
// Blocks the detaching signals and SIGWINCH in the calling thread.
void blockSignals();
// Unblocks them again in the calling thread (when no watcher can take them).
void unblockSignals();
// Waits for the next detaching signal and returns its number.
int waitTermSignal();
// Waits for the next window-size change (SIGWINCH, blocked by blockSignals).
void waitResizeSignal();

// Job control for a program that owns the terminal. Blocking the stop
// requests (SIGTSTP, SIGTTIN) and SIGCONT lets the watcher give the terminal
// back before the process stops and take it again when it continues; with
// SIGTTIN blocked, reading the terminal from the background fails with EIO
// instead of stopping the process.
void blockJobSignals();
void unblockJobSignals();

enum class SessionSignal {
  kDetach,    // interrupt, terminate, hang-up
  kStop,      // SIGTSTP, or SIGTTIN sent by someone
  kContinue,  // SIGCONT: continued, in the foreground or the background
};
// Waits for the next detaching or job-control signal (both sets blocked).
SessionSignal waitSessionSignal();
// Stops this process as the stop request would have, until SIGCONT. SIGSTOP,
// not the request itself: a stop request is discarded in a process group that
// no shell controls, and the user who asked wants the process stopped.
void stopSelf();

}  // namespace qel
