// Session processes launched by a daemon under test. They start sessions of
// their own, so they leave the test's process group and outlive the daemon:
// a test ends each by "bye" to its code, and kills what remains afterwards,
// found by the loopback relay's URL (unique to the test) on its command line.
// Linux only (reads /proc). Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qel::testing {

// Live (not zombie) processes whose command line holds `relayUrl`.
std::vector<pid_t> hostsOfRelay(const std::string& relayUrl);
// The arguments of a process, each followed by a NUL byte; "" when it is gone.
std::string commandLine(pid_t pid);
// Whether every process of hostsOfRelay except `keep` has ended within `timeout`.
bool hostsOfRelayEnd(const std::string& relayUrl, pid_t keep, std::chrono::milliseconds timeout);
// Whether the process has ended (gone, or a zombie) within `timeout`.
bool processEnds(pid_t pid, std::chrono::milliseconds timeout);
// Kills every process of hostsOfRelay except `keep`, and waits for each to end.
void killHostsOfRelay(const std::string& relayUrl, pid_t keep = -1);

}  // namespace qel::testing
