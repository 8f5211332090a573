// Stopping a command together with everything it started. Thread-safe.
#pragma once

#include <sys/types.h>

namespace qel {

// Sends SIGKILL (hard) or SIGTERM to the process group whose id is `pid`; when
// the group cannot be signalled, to the single process. Errors are not reported.
// REQUIRES: `pid` is a child not yet reaped (or otherwise known to be alive),
// so that the id cannot belong to an unrelated process by now.
void killTree(pid_t pid, bool hard);

}  // namespace qel
