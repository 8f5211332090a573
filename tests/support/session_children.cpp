/*
 * Finds test-owned session processes by scanning /proc. hostsOfRelay lists live processes whose
 * command line contains the relay URL. processEnds polls a process's state letter until it is gone
 * or a zombie. killHostsOfRelay and hostsOfRelayEnd combine the two. Every call reads /proc afresh
 * and keeps no state.
 */
#include "session_children.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace qel::testing {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 'Z' for a zombie, 0 when the process is gone.
char stateOf(pid_t pid) {
  std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold spaces or ')', so the last ')' is used, and the state
  // letter sits two bytes after it: "812 (qel host) S 1 …" gives 'S'. A vanished process reads as
  // empty and yields 0.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

}  // namespace

std::string commandLine(pid_t pid) { return readAll("/proc/" + std::to_string(pid) + "/cmdline"); }

bool hostsOfRelayEnd(const std::string& relayUrl, pid_t keep, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (pid_t pid : hostsOfRelay(relayUrl)) {
    // All processes share one deadline. Once it has passed, each later process still gets one
    // check with zero time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (pid != keep && !processEnds(pid, std::max(left, std::chrono::milliseconds(0)))) return false;
  }
  return true;
}

std::vector<pid_t> hostsOfRelay(const std::string& relayUrl) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only all-digit entries are processes; entries such as self are skipped.
    if (pid <= 0 || *end != 0) continue;
    std::string cmdline = readAll("/proc/" + std::string(e->d_name) + "/cmdline");
    // cmdline is NUL-separated, so the URL can match inside any one argument. Zombies are left out
    // because they have already ended.
    if (cmdline.find(relayUrl) != std::string::npos && stateOf(static_cast<pid_t>(pid)) != 'Z')
      found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

bool processEnds(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    char state = stateOf(pid);
    // The state is checked before the deadline, so a zero timeout still looks once.
    if (state == 0 || state == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling /proc: there is nothing to wait on
  }
}

void killHostsOfRelay(const std::string& relayUrl, pid_t keep) {
  for (pid_t pid : hostsOfRelay(relayUrl)) {
    if (pid == keep) continue;
    kill(pid, SIGKILL);
    // Waiting here means the caller returns with these processes gone. The result of kill is not
    // checked.
    processEnds(pid, std::chrono::seconds(5));
  }
}

}  // namespace qel::testing
