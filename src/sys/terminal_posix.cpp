/*
 * Puts the terminal at a descriptor into raw input and back, reads its window size and tells
 * whether this process group owns it. enter() records only the three local flags and the VMIN and
 * VTIME counts it overwrites, and leave() writes just those back over the current settings.
 */
#include "sys/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace qel {
namespace {

constexpr tcflag_t kLocalFlags = ICANON | ECHO | ISIG;

int setAttributes(int fd, const termios& t) {
  int rc;
  // TCSADRAIN applies the change once queued output is written; a call interrupted by a signal is
  // retried instead of failing.
  while ((rc = tcsetattr(fd, TCSADRAIN, &t)) != 0 && errno == EINTR) {
  }
  return rc;
}

}  // namespace

struct RawInput::Saved {
  int fd;
  tcflag_t localFlags;  // only kLocalFlags of these matter
  cc_t min, time;
};

RawInput::RawInput() = default;
RawInput::~RawInput() = default;

Status RawInput::enter(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return errnoStatus("tcgetattr", errno);
  Saved saved = saved_ ? *saved_ : Saved{fd, t.c_lflag & kLocalFlags, t.c_cc[VMIN], t.c_cc[VTIME]};
  t.c_lflag &= ~kLocalFlags;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (setAttributes(fd, t) != 0) return errnoStatus("tcsetattr", errno);
  // Stored only after tcsetattr succeeded, so a failed first enter() leaves leave() nothing to
  // undo.
  saved_ = std::make_unique<Saved>(saved);
  return Status::Ok();
}

void RawInput::leave() {
  if (!saved_) return;
  termios t;
  // Settings changed meanwhile by someone else (the user's stty) are kept.
  if (tcgetattr(saved_->fd, &t) == 0) {
    t.c_lflag = (t.c_lflag & ~kLocalFlags) | saved_->localFlags;
    t.c_cc[VMIN] = saved_->min;
    t.c_cc[VTIME] = saved_->time;
    (void)setAttributes(saved_->fd, t);
  }
  saved_.reset();
}

Result<TerminalSize> terminalSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return errnoStatus("TIOCGWINSZ", errno);
  return TerminalSize{ws.ws_row, ws.ws_col};
}

TerminalOwner terminalOwner(int fd) {
  pid_t owner = tcgetpgrp(fd);
  if (owner < 0) return TerminalOwner::kUnknown;
  return owner == getpgrp() ? TerminalOwner::kForeground : TerminalOwner::kBackground;
}

}  // namespace qel
