// A long multi-line paste into the real host on a pseudo-terminal, beside the
// same bytes read by `head -c N >/dev/null` on a pseudo-terminal of its own
// (as `cat` would, but it ends when it has them all). Reports the host's CPU
// and the bytes it wrote to the terminal while the paste went in, and the
// ratio of its CPU and wall time to the reader's.
//
//   build/bench/paste_bench [runs]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "loopback_relay.h"
#include "measure.h"
#include "temp_home.h"

namespace {

using qel::bench::cpuSeconds;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::testing::HostOptions;
using qel::testing::HostProcess;

struct Measure {
  double cpu = 0;
  double wall = 0;
  size_t written = 0;  // bytes the process wrote to its terminal meanwhile
};

// Types `paste` into the process once `ready` shows, and measures until `done` shows after it.
Measure typeInto(HostProcess& process, const std::string& ready, const std::string& paste, const std::string& done) {
  Measure m;
  if (!process.waitForStdout(ready, 30s)) {
    std::fprintf(stderr, "not ready: %s\n", process.stdoutText().c_str());
    std::exit(1);
  }
  size_t before = process.stdoutText().size();
  double cpu = cpuSeconds(process.pid(), true);
  Clock::time_point start = Clock::now();
  process.writeStdin(paste);
  bool finished = process.waitFor([&](const std::string& out, const std::string&) {
    return out.find(done, before) != std::string::npos;
  }, 120s);
  if (!finished) {
    std::fprintf(stderr, "paste not finished\n");
    std::exit(1);
  }
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();
  m.cpu = cpuSeconds(process.pid(), true) - cpu;
  m.written = process.stdoutText().size() - before;
  return m;
}

std::string makePaste(size_t bytes, const std::string& marker) {
  std::string text;
  for (int n = 0; text.size() < bytes; ++n) text += "line " + std::to_string(n) + " of a pasted log: the quick brown fox\n";
  return "\033[200~" + text + marker + "\033[201~";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  std::printf("paste_bench: build %s, %u cores, %d runs (min-max)\n", QEL_BUILD_TYPE,
              std::thread::hardware_concurrency(), runs);
  for (size_t size : {size_t{100} * 1024, size_t{1024} * 1024}) {
    std::vector<Measure> host, ref;
    std::string marker = "END-OF-PASTE";
    std::string paste = makePaste(size, marker);
    for (int r = 0; r < runs; ++r) {
      qel::testing::TempHome home;
      qel::testing::LoopbackRelay relay;
      HostProcess qel({"-relay", relay.baseUrl()}, HostOptions{.home = home.path(), .pty = true, .rows = 40, .columns = 120});
      host.push_back(typeInto(qel, "Waiting for the agent to join", paste, marker));

      std::string script = "stty raw -echo; echo ready; head -c " + std::to_string(paste.size()) + " >/dev/null; echo done";
      HostProcess reader({"-c", script}, HostOptions{.home = home.path(), .binary = "/bin/sh", .pty = true});
      ref.push_back(typeInto(reader, "ready", paste, "done"));
    }
    auto range = [&](const std::vector<Measure>& ms, auto field) {
      auto [lo, hi] = std::minmax_element(ms.begin(), ms.end(), [&](const Measure& a, const Measure& b) {
        return field(a) < field(b);
      });
      return std::make_pair(field(*lo), field(*hi));
    };
    auto cpu = [](const Measure& m) { return m.cpu; };
    auto wall = [](const Measure& m) { return m.wall; };
    auto written = [](const Measure& m) { return static_cast<double>(m.written); };
    auto [hc0, hc1] = range(host, cpu);
    auto [hw0, hw1] = range(host, wall);
    auto [hb0, hb1] = range(host, written);
    auto [rc0, rc1] = range(ref, cpu);
    auto [rw0, rw1] = range(ref, wall);
    std::printf("%5zu KiB paste: host CPU %.2f-%.2f s, wall %.2f-%.2f s, wrote %.0f-%.0f bytes\n", size / 1024, hc0, hc1,
                hw0, hw1, hb0, hb1);
    std::printf("              reader CPU %.2f-%.2f s, wall %.2f-%.2f s\n", rc0, rc1, rw0, rw1);
    std::printf("              wall ratio host/reader %.1f-%.1f\n", hw0 / std::max(rw1, 1e-3),
                hw1 / std::max(rw0, 1e-3));
  }
  return 0;
}
