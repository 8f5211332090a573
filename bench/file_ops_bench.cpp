// File operations against reference commands, measured in the same run on
// files generated in a temporary folder (removed afterwards). Run by hand from
// an optimised build:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target file_ops_bench && build-bench/bench/file_ops_bench
// Each figure is the median of several runs with the page cache warm; the
// operations are called directly, the references are spawned as processes.
// The references stream through small buffers they reuse, while a read's reply
// and an edited file's content are held whole in fresh memory; where a page
// fault is dear (under some hypervisors a fresh 4 KiB page costs ~15 us) that
// memory is what separates the two, so its price on this machine is printed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "ops/edit.h"
#include "ops/read.h"

extern char** environ;

namespace {

using qel::bench::median;
using qel::bench::seconds;

namespace fs = std::filesystem;

// Runs a command with its output thrown away; exits on failure.
void spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot run %s\n", args[0]);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(1);
  }
}

void check(const qel::OpResult& r, const char* what) {
  if (r.exitCode != 0) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.output.substr(0, 200).c_str());
    std::exit(1);
  }
}

// Lines like "    value = compute(1234, "text")", indented, 14 to 40 bytes.
void writeLines(const std::string& path, long lines) {
  std::ofstream out(path, std::ios::binary);
  std::string buf;
  for (long i = 1; i <= lines; ++i) {
    buf.append(static_cast<size_t>(i % 3) * 4, ' ');
    buf += "value = f(" + std::to_string(i) + ")";
    if (i % 2) buf += " + other";
    buf += '\n';
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

void writeBytes(const std::string& path, size_t bytes, const std::string& unique) {
  std::ofstream out(path, std::ios::binary);
  std::string line = "some text of an ordinary log line, with numbers 0123456789 and more\n";
  std::string chunk;
  while (chunk.size() < (4 << 20)) chunk += line;
  size_t written = 0;
  bool placed = false;
  while (written < bytes) {
    if (!placed && written >= bytes / 2) {
      out << unique << '\n';
      placed = true;
    }
    out << chunk;
    written += chunk.size();
  }
}

// What filling fresh memory costs per page, without large pages: a page fault each.
double freshPageMicros() {
  const size_t bytes = size_t{64} << 20;
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 0;
    best = std::min(best, seconds([&] { std::memset(p, 1, bytes); }));
    ::munmap(p, bytes);
  }
  return best * 1e6 / static_cast<double>(bytes / 4096);
}

long maxRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // kilobytes on Linux, bytes on macOS
}

// The child of the memory figure: one default read of the file, then its peak RSS.
int rssChild(const std::string& path) {
  qel::ReadMemo memo;
  long before = maxRssKb();
  qel::OpResult r = qel::read({path}, "/", memo);
  check(r, "read");
  std::printf("%ld %ld\n", before, maxRssKb());
  return 0;
}

void line(const char* what, double ours, double reference, const char* refName, double goal) {
  double ratio = ours / reference;
  std::printf("%-44s %8.2f ms   %-10s %8.2f ms   ratio %5.2f  (goal <= %.1f) %s\n", what, ours * 1e3, refName,
              reference * 1e3, ratio, goal, ratio <= goal ? "ok" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--rss-child") return rssChild(argv[2]);
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qel-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const std::string dir = tmpl;
  const int runs = 7;
  std::printf("file_ops_bench: build %s, %u cores, median of %d runs\n", QEL_BUILD_TYPE,
              std::thread::hardware_concurrency(), runs);
  std::printf("first touch of fresh memory: %.2f us per 4 KiB page\n", freshPageMicros());

  // 1,000,000 lines: the default read against wc -l, all lines against cat -n.
  const std::string million = dir + "/million.txt";
  writeLines(million, 1000000);
  std::printf("read, 1,000,000 lines (%.1f MB)\n", static_cast<double>(fs::file_size(million)) / 1e6);
  qel::ReadMemo memo;
  double readDefault = median([&] { check(qel::read({"-force", million}, "/", memo), "read"); }, runs);
  double wc = median([&] { spawn({"wc", "-l", million}); }, runs);
  line("read, default limit", readDefault, wc, "wc -l", 1.5);
  double readAll = median([&] { check(qel::read({"-force", "-limit", "1000000", million}, "/", memo), "read"); }, runs);
  double cat = median([&] { spawn({"cat", "-n", million}); }, runs);
  line("read, all lines", readAll, cat, "cat -n", 1.2);

  // One exact block in a 100 MB file against sed -i making the same change;
  // each run turns the text back and forth so that every run changes the file.
  const std::string hundred = dir + "/hundred.log";
  writeBytes(hundred, 100u << 20, "UNIQUE_NEEDLE_A");
  std::printf("edit, %.0f MB file\n", static_cast<double>(fs::file_size(hundred)) / 1e6);
  bool toB = true;
  double editExact = median(
      [&] {
        std::string from = toB ? "UNIQUE_NEEDLE_A" : "UNIQUE_NEEDLE_B", to = toB ? "UNIQUE_NEEDLE_B" : "UNIQUE_NEEDLE_A";
        check(qel::edit({hundred}, "<<<<<<< OLD\n" + from + "\n=======\n" + to + "\n>>>>>>> NEW\n", "/"), "edit");
        toB = !toB;
      },
      runs);
  double sed = median(
      [&] {
        spawn({"sed", "-i", toB ? "s/UNIQUE_NEEDLE_A/UNIQUE_NEEDLE_B/" : "s/UNIQUE_NEEDLE_B/UNIQUE_NEEDLE_A/", hundred});
        toB = !toB;
      },
      runs);
  line("edit, one exact block", editExact, sed, "sed -i", 1.0);
  fs::remove(hundred);

  // Whitespace-tolerant edits: the time per line at two sizes.
  std::printf("edit ignoring whitespace (block near the end)\n");
  double perLine[2];
  const long sizes[2] = {100000, 1000000};
  for (int k = 0; k < 2; ++k) {
    const std::string file = dir + "/fuzzy" + std::to_string(k) + ".txt";
    writeLines(file, sizes[k]);
    // The line is indented by 4 * (n % 3) spaces in the file; OLD uses a tab.
    long n = sizes[k] - 5;
    std::string text = "value = f(" + std::to_string(n) + ")" + (n % 2 ? " + other" : "");
    bool flip = true;
    double t = median(
        [&] {
          std::string from = flip ? "\t" + text + "  " : "\t" + text + " + 1  ";
          std::string to = flip ? "\t" + text + " + 1" : "\t" + text;
          check(qel::edit({file}, "<<<<<<< OLD\n" + from + "\n=======\n" + to + "\n>>>>>>> NEW\n", "/"), "edit");
          flip = !flip;
        },
        runs);
    perLine[k] = t / static_cast<double>(sizes[k]);
    std::printf("  %7ld lines: %8.2f ms  (%.1f ns per line)\n", sizes[k], t * 1e3, perLine[k] * 1e9);
    fs::remove(file);
  }
  std::printf("  ten times the lines take %.2f times as long (linear: 10.00)\n", perLine[1] * 10 / perLine[0]);

  // Peak memory of a default read of a 1 GB file, in a process of its own.
  const std::string giga = dir + "/giga.log";
  writeBytes(giga, 1u << 30, "x");
  std::string cmd = "'" + fs::absolute(argv[0]).string() + "' --rss-child '" + giga + "'";
  FILE* child = ::popen(cmd.c_str(), "r");
  long before = 0, peak = 0;
  if (!child || std::fscanf(child, "%ld %ld", &before, &peak) != 2) return 1;
  ::pclose(child);
  std::printf("memory, default read of a %.2f GB file: peak RSS %.1f MB (%.1f MB before the read; goal < 50 MB) %s\n",
              static_cast<double>(fs::file_size(giga)) / 1e9, static_cast<double>(peak) / 1024,
              static_cast<double>(before) / 1024, peak < 50 * 1024 ? "ok" : "OVER");
  fs::remove_all(dir);
  return 0;
}
