// A third-party server run by a test as its child: started with its output in
// a log file, ended with the test binary even when that one dies (the kernel
// sends it `deathSignal`), and, when the tests run as root, run as the
// unprivileged user "nobody" where a server refuses root. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::testing {

struct ChildCommand {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string logFile;            // standard output and error, appended
  bool unprivileged = false;      // as "nobody" when running as root
  int deathSignal = 0;            // sent to the child when the test binary ends
};

// The user and group ids a server runs as: nobody's when running as root,
// else our own. False when there is no such user.
bool unprivilegedIds(uid_t& uid, gid_t& gid);

// Runs `command` to its end; its exit code, or -1 when it could not start.
int runToEnd(const ChildCommand& command);
// Starts `command`; its pid, or -1.
pid_t startChild(const ChildCommand& command);
// Sends `sig` and waits (bounded) for the child to end; false when it lingered
// (it is then killed).
bool stopChild(pid_t pid, int sig, std::chrono::milliseconds timeout);

// A loopback port nothing listens on right now.
int freePort();
// Whether something accepts connections on 127.0.0.1:port.
bool acceptsConnections(int port);

}  // namespace qel::testing
