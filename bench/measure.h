// What the benchmarks measure, shared: the wall time of a call, the median of
// several, and a process's CPU time and status fields as /proc shows them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qel::bench {

using Clock = std::chrono::steady_clock;

// Wall seconds of one call of `work`.
inline double seconds(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median wall seconds of `runs` calls, after one call that warms the
// caches (page cache, directory cache, allocator).
inline double median(const std::function<void()>& work, int runs) {
  work();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(seconds(work));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// User plus system CPU seconds of a process so far, with those of its
// waited-for children when asked.
inline double cpuSeconds(pid_t pid, bool withChildren = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
  long utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  long ticks = utime + stime + (withChildren ? cutime + cstime : 0);
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/<pid>/status: "VmRSS" and "VmHWM" in kB, "Threads"; -1 when absent.
inline long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

}  // namespace qel::bench
