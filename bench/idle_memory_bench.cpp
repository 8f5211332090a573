// Resident memory of an idle session host, and where it goes: qel-host on a
// pseudo-terminal against the loopback relay, idle in its poll, read from
// /proc/<pid>/smaps_rollup and smaps. The reference, measured in the same run,
// is the curl command waiting on an answer that never comes: the floor that
// Debian's libcurl (and the OpenSSL set-up it runs) puts under any program
// that polls over HTTP.
//
//   build-bench/bench/idle_memory_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "loopback_relay.h"
#include "temp_home.h"

namespace {

using namespace std::chrono_literals;

struct Memory {
  std::map<std::string, long> rollup;                 // kB by field: Rss, Pss, Anonymous, ...
  std::vector<std::pair<long, std::string>> byFile;   // Rss kB of each mapped file, largest first
  long threadStacks = 0, heap = 0, otherAnon = 0;  // Rss kB
  long fileDirty = 0;  // kB of mapped files made private: libraries' relocated data and the like
};

Memory read(pid_t pid) {
  Memory m;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    std::istringstream f(line);
    std::string key;
    long kb = 0;
    if (f >> key >> kb && key.back() == ':') m.rollup[key.substr(0, key.size() - 1)] = kb;
  }
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> files;
  std::string name;
  long sizeKb = 0;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {  // a mapping's header line
      std::string perms, offset, dev, inode;
      f >> perms >> offset >> dev >> inode;
      name.clear();  // an anonymous mapping has none
      std::getline(f >> std::ws, name);
    } else if (first == "Size:") {
      f >> sizeKb;
    } else if (first == "Rss:") {
      long kb = 0;
      f >> kb;
      if (name == "[heap]") m.heap += kb;
      else if (!name.empty() && name[0] == '/') files[name] += kb;
      else if (sizeKb == 8 * 1024 || name == "[stack]") m.threadStacks += kb;  // default 8 MiB stacks
      else m.otherAnon += kb;  // the threads' malloc arenas, buffers, the loader's own
    } else if (first == "Private_Dirty:" && !name.empty() && name[0] == '/') {
      long kb = 0;
      f >> kb;
      m.fileDirty += kb;
    }
  }
  for (auto& [file, kb] : files) m.byFile.emplace_back(kb, file);
  std::sort(m.byFile.rbegin(), m.byFile.rend());
  return m;
}

void print(const char* what, const Memory& m, int files) {
  auto r = [&](const char* k) { return m.rollup.count(k) ? m.rollup.at(k) : 0L; };
  std::printf("%s: Rss %ld kB (Pss %ld, private %ld, anonymous %ld, shared file pages %ld)\n", what, r("Rss"),
              r("Pss"), r("Private_Clean") + r("Private_Dirty"), r("Anonymous"), r("Shared_Clean"));
  std::printf("  heap %ld, stacks %ld, other anonymous %ld, libraries' written pages %ld kB\n", m.heap,
              m.threadStacks, m.otherAnon, m.fileDirty);
  long rest = 0;
  for (size_t i = 0; i < m.byFile.size(); ++i) {
    if (static_cast<int>(i) < files) std::printf("  %6ld kB  %s\n", m.byFile[i].first, m.byFile[i].second.c_str());
    else rest += m.byFile[i].first;
  }
  if (rest) std::printf("  %6ld kB  %zu more files\n", rest, m.byFile.size() - std::min<size_t>(files, m.byFile.size()));
}

}  // namespace

int main() {
  std::printf("build type %s, %u cores\n", QEL_BUILD_TYPE, std::thread::hardware_concurrency());

  // The reference: curl connected to a socket that never answers.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::perror("listen"), 1;
  std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  qel::testing::TempHome home;
  qel::testing::HostProcess curl({"-s", "-m", "60", silent}, {.home = home.path(), .binary = "/usr/bin/curl"});
  int waiting = accept(listener, nullptr, nullptr);  // curl has sent its request by the time we read it
  char request[512];
  if (waiting < 0 || recv(waiting, request, sizeof request, 0) <= 0) return std::fprintf(stderr, "curl did not call\n"), 1;

  qel::testing::RelayOptions options;
  options.pollHold = 30s;
  qel::testing::LoopbackRelay relay(options);
  home.makeDir("work");
  qel::testing::HostProcess host({"-relay", relay.baseUrl()},
                                 {.home = home.path(), .cwd = home.path("work"), .pty = true});
  // Idle: connected, the terminal drawn, and its first long poll held.
  if (!relay.waitForCalls("/v1/host/next", 1, 20s) || !host.waitForStdout("Waiting for the agent", 20s))
    return std::fprintf(stderr, "the host did not start:\n%s", host.stdoutText().c_str()), 1;

  print("curl waiting for an answer (reference)", read(curl.pid()), 6);
  Memory idle = read(host.pid());
  print("qel-host idle in a session", idle, 24);
  double ratio = static_cast<double>(idle.rollup["Rss"]) / static_cast<double>(read(curl.pid()).rollup["Rss"]);
  std::printf("qel-host Rss / curl Rss: %.2fx\n", ratio);
  close(waiting);
  close(listener);
  return 0;
}
