// Soak: the host is killed with SIGKILL while it writes or edits a large file.
// Every round the file must hold its old content or its new one, never a mix,
// and the folder must hold nothing else (no temporary file left behind).
//
//   build/bench/kill_write_soak [rounds] [megabytes]
//
// Each round starts the host (resuming the saved session), sends a write or
// an edit of the file, and kills the host after a random delay within the time
// a write of that size takes here. Prints how many rounds ended old, new,
// mixed and with leftovers; exits 1 when any round was mixed or left a file.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "host_process.h"
#include "loopback_relay.h"
#include "temp_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::testing::HostOptions;
using qel::testing::HostProcess;
using qel::testing::LoopbackRelay;
namespace fs = std::filesystem;

std::string content(char fill, size_t bytes) {
  std::string line(79, fill);
  line += '\n';
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 40;
  const size_t bytes = (argc > 2 ? std::stoul(argv[2]) : 32) << 20;
  qel::testing::TempHome home;
  LoopbackRelay relay;
  home.makeDir("work");
  const std::string file = home.path("work/big.txt");
  const std::string oldText = "old first line\n" + content('a', bytes), newText = content('b', bytes);
  // An edit that changes the first line only: the rest is copied from the old content.
  const std::string editBlocks = "<<<<<<< OLD\nold first line\n=======\nnew first line\n>>>>>>> NEW\n";
  const std::string editedText = "new first line\n" + oldText.substr(15);

  std::mt19937 random(12345);
  int old = 0, fresh = 0, mixed = 0, leftovers = 0, early = 0;
  double slowestMs = 0;
  for (int round = 0; round < rounds; ++round) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << oldText;
    HostOptions options{.home = home.path(), .cwd = home.path("work")};
    auto started = Clock::now();
    HostProcess host({"-relay", relay.baseUrl(), "-headless", "-mode", "full"}, options);
    auto polling = [&](const qel::testing::RelayCall& c) { return c.route == "/v1/host/next" && c.at >= started; };
    if (!relay.waitForCall(polling, 20s)) {
      std::fprintf(stderr, "round %d: the host did not poll\n%s", round, host.stdoutText().c_str());
      return 2;
    }
    const bool editing = round % 2 == 1;
    std::string id = "k";  // appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "k" + a temporary
    id += std::to_string(round);
    auto sent = Clock::now();
    relay.enqueue(editing ? LoopbackRelay::requestJson(id, "edit", {"big.txt"}, editBlocks)
                          : LoopbackRelay::requestJson(id, "write", {"big.txt"}, newText));
    // The first rounds learn how long the operation takes; later ones kill within it.
    if (slowestMs == 0) {
      relay.waitForReply(id, 120s);
      slowestMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    } else {
      std::uniform_real_distribution<double> at(0, slowestMs);
      std::this_thread::sleep_until(sent + std::chrono::microseconds(static_cast<int64_t>(at(random) * 1000)));
    }
    host.sendSignal(SIGKILL);
    host.waitExit(20s);
    if (std::optional<std::string> reply = relay.waitForReply(id, 0ms)) {
      ++early;
      if (reply->find("\"exit_code\":0") == std::string::npos) std::printf("round %d: %s\n", round, reply->c_str());
    }

    std::string now = readWhole(file);
    const std::string& expectedNew = editing ? editedText : newText;
    if (now == oldText) ++old;
    else if (now == expectedNew) ++fresh;
    else ++mixed;
    for (const auto& e : fs::directory_iterator(home.path("work"))) {
      if (e.path() == file) continue;
      ++leftovers;
      std::printf("round %d left %s behind\n", round, e.path().filename().c_str());
      fs::remove(e.path());
    }
  }
  std::printf("kill -9 during write/edit of %zu MiB, %d rounds (operation takes ~%.0f ms here)\n", bytes >> 20,
              rounds, slowestMs);
  std::printf("old content: %d, new content: %d, mixed: %d, leftover files: %d (answered before the kill: %d)\n",
              old, fresh, mixed, leftovers, early);
  return mixed == 0 && leftovers == 0 ? 0 : 1;
}
