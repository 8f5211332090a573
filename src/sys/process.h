// Starting, waiting for and signalling child processes. A child gets standard
// input from the null device, default signal dispositions and an empty signal
// mask (the host blocks and ignores some signals in its own threads), and none
// of our descriptors beyond the three it is given. Thread-safe.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "sys/status.h"

namespace qel {

// What to start and where.
struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up through PATH when it has no "/"
  std::string dir;                // working folder; empty: the host's own
  enum class Group {
    kInherit,     // stays in the host's process group
    kNewGroup,    // leader of a new process group (pgid = pid)
    kNewSession,  // leader of a new session, detached from the terminal
  } group = Group::kNewGroup;
  // "NAME=value" entries; nullopt: this process's own environment.
  std::optional<std::vector<std::string>> env = std::nullopt;
};

// Where the child's standard output and standard error go (both to the same place).
struct Output {
  enum class Kind {
    kPipe,  // a new pipe; the parent gets its reading end
    kFd,    // an open descriptor of the caller (a log file), left open in the parent
    kNull,  // the null device
  } kind = Kind::kPipe;
  int fd = -1;  // kFd only
};

struct Child {
  pid_t pid = -1;
  int outputRead = -1;  // kPipe only: the reading end (close-on-exec), owned by the caller
};

// Starts the command. The error text names the program: "start bash: no such
// file or directory".
Result<Child> spawnProcess(const Command& command, const Output& output);

// Blocks until the child has ended, without reaping it: its pid, and so its
// process group id, stays reserved until reapChild, which keeps signalling the
// group safe in the meantime.
Status awaitExit(pid_t pid);
// Reaps the child (blocking until it ends) and returns its raw wait status.
Result<int> reapChild(pid_t pid);

// kill(-pgid, sig) and kill(pid, sig); false when the system refused.
bool signalGroup(pid_t pgid, int sig);
bool signalProcess(pid_t pid, int sig);

// Reads what is available, waiting at most `timeoutMs` (-1: no limit) for
// something to arrive. Returns the byte count, 0 at end of file, -1 when
// nothing came in time, -2 on a read error.
ssize_t readWithin(int fd, char* buf, size_t size, int timeoutMs);

// Creates a file for a child's output, exclusively (kExists when the name is
// taken), write-only and close-on-exec; `mode` is narrowed by the umask.
Result<int> createOutputFile(const std::string& path, mode_t mode);

// Replaces the running program with `path`, given `argv` (its first element
// included) and the current environment. Returns only when that failed.
Status replaceProcess(const std::string& path, const std::vector<std::string>& argv);

// Closes a descriptor, ignoring EINTR (which on Linux means it is closed).
void closeFd(int fd);

}  // namespace qel
