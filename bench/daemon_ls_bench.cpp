// The daemon's directory listing of a folder of 200,000 files against
// `ls -f | head -1000` (unsorted names, no metadata), measured in the same run
// on a folder generated in a temporary place (removed afterwards). Run by hand
// from an optimised build:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target daemon_ls_bench && build-bench/bench/daemon_ls_bench
// The listing reads every name but orders and examines only the 1000 it shows.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "machine/dir_listing.h"
#include "measure.h"

extern char** environ;

namespace {

using qel::bench::median;

void shell(const std::string& script) {
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
  std::printf("build %s, %u cores\n", QEL_BUILD_TYPE, std::thread::hardware_concurrency());
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  const int files = 200000;
  for (int i = 0; i < files; ++i) {
    std::string name = dir + "/file-" + std::to_string(i * 7919 % files) + (i % 3 ? ".txt" : ".Log");
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    ::close(fd);
  }

  const int runs = 9;
  double ours = median(
      [&] {
        qel::OpResult r = qel::list({dir}, "/");
        if (r.exitCode != 0) std::exit(1);
      },
      runs);
  // head ends after 1000 lines and ls with it, having read only the names
  // that filled the pipe; counting every name is what a full read costs.
  double head = median([&] { shell("ls -f '" + dir + "' | head -1000"); }, runs);
  double count = median([&] { shell("ls -f '" + dir + "' | wc -l"); }, runs);
  std::printf("ls of %d entries: %.2f ms\n", files, ours * 1e3);
  std::printf("  against ls -f | head -1000 %8.2f ms   ratio %5.2f  (goal <= 2.0) %s\n", head * 1e3, ours / head,
              ours / head <= 2.0 ? "ok" : "OVER");
  std::printf("  against ls -f | wc -l      %8.2f ms   ratio %5.2f\n", count * 1e3, ours / count);
  std::filesystem::remove_all(dir);
  return 0;
}
