// The controlling terminal's line settings and size, through termios and
// TIOCGWINSZ on the descriptor itself (a child process would act on the wrong
// device: ours read /dev/null and lead their own process group).
// Not thread-safe: one owner (the ui) enters and leaves raw input.
#pragma once

#include <memory>

#include "sys/status.h"

namespace qel {

// Non-canonical, no-echo input without signal keys, reads returning after one
// byte; output processing stays on. leave() gives back exactly the flags and
// counts enter() changed, and nothing when enter() did not succeed. Entering
// again before leaving (a shell reset the terminal while we were stopped)
// takes raw input again and keeps the settings saved the first time.
class RawInput {
 public:
  RawInput();
  ~RawInput();
  Status enter(int fd);
  void leave();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

struct TerminalSize {
  int rows = 0;
  int columns = 0;
};
Result<TerminalSize> terminalSize(int fd);

// Whether this process's group is the terminal's foreground group: reads and
// setting changes from the background would stop the process.
enum class TerminalOwner { kForeground, kBackground, kUnknown };
TerminalOwner terminalOwner(int fd);

}  // namespace qel
