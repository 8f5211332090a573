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

}  // namespace qel
