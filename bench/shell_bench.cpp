// The foreground shell run beside plain references measured in the same run:
//   capture: `head -c 1G /dev/zero` captured by the operation (into its bounded
//            buffer) against `head -c 1G /dev/zero | cat >/dev/null` in one
//            bash; the ratio is the operation's rate over the reference's
//            (goal: at least 0.5);
//   start:   `true` through the operation against spawning `bash -c true`
//            and waiting for it; the ratio is the operation's time over the
//            reference's (goal: at most 1.2).
// Both sides alternate within each round; medians of the rounds are reported.
//
//   build/bench/shell_bench [rounds] [starts-per-round]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "ops/shell.h"

extern char** environ;

namespace {

using qel::bench::seconds;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The reference: bash started directly, its output to the null device.
void spawnBash(const char* script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ) != 0) {
    std::perror("spawn bash");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

void runOp(const std::string& script) {
  qel::OpResult r = qel::runForeground(qel::shellCommand(script, "/tmp"), 540);
  if (r.exitCode != 0) {
    std::fprintf(stderr, "operation failed (%d): %.200s\n", r.exitCode, r.output.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int starts = argc > 2 ? std::atoi(argv[2]) : 200;
  const double gib = 1024.0 * 1024.0 * 1024.0;
  std::printf("shell_bench: build %s, %u cores, median of %d rounds\n", QEL_BUILD_TYPE,
              std::thread::hardware_concurrency(), rounds);

  std::vector<double> opCapture, refCapture;
  for (int i = 0; i < rounds; ++i) {
    refCapture.push_back(seconds([] { spawnBash("head -c 1G /dev/zero | cat >/dev/null"); }));
    opCapture.push_back(seconds([] { runOp("head -c 1G /dev/zero"); }));
  }
  double opRate = gib / median(opCapture) / (1 << 20);
  double refRate = gib / median(refCapture) / (1 << 20);
  std::printf("capture 1 GiB:   operation %8.0f MiB/s   reference (| cat >/dev/null) %8.0f MiB/s   ratio %.2f (goal >= 0.5)\n",
              opRate, refRate, opRate / refRate);

  // Starts alternate one by one, so that a busy moment of the machine falls
  // on both sides alike.
  std::vector<double> opStart, refStart;
  for (int i = 0; i < rounds; ++i) {
    double ref = 0, op = 0;
    for (int k = 0; k < starts; ++k) {
      ref += seconds([] { spawnBash("true"); });
      op += seconds([] { runOp("true"); });
    }
    refStart.push_back(ref / starts);
    opStart.push_back(op / starts);
  }
  double opStartMs = median(opStart) * 1000, refStartMs = median(refStart) * 1000;
  std::printf("run `true`:      operation %8.3f ms        reference (bash -c true)     %8.3f ms        ratio %.2f (goal <= 1.2)\n",
              opStartMs, refStartMs, opStartMs / refStartMs);
  return 0;
}
