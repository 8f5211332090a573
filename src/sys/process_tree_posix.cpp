// The same on Linux and macOS: the process group carries the whole tree that
// stayed in it; what left the group (a new session) is out of reach by design.
#include "sys/process_tree.h"

#include <signal.h>

#include "sys/process.h"

namespace qel {

void killTree(pid_t pid, bool hard) {
  int sig = hard ? SIGKILL : SIGTERM;
  if (!signalGroup(pid, sig)) signalProcess(pid, sig);
}

}  // namespace qel
