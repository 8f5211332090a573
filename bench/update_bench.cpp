// Memory of the self-update while it downloads a 100 MB release, beside the
// same program started without an update in the same run: the download is
// streamed to the file and the digest, so the peak resident memory should not
// grow with the download. The release's digest is made not to match, so the
// program goes on with its start-up and can be measured afterwards.
//
//   build/bench/update_bench [megabytes]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "host_process.h"
#include "loopback_relay.h"
#include "proto/sha256.h"
#include "support/release.h"
#include "sys/files.h"
#include "temp_home.h"

namespace {

using namespace std::chrono_literals;
using qel::testing::HostOptions;
using qel::testing::HostProcess;
using qel::testing::LoopbackRelay;

// Peak resident memory of a process so far, in kB.
long peakMemoryKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Run {
  long peakKb = -1;
  double seconds = 0;
};

// Starts the 1.9.0 program, waits until it has registered, and reads its peak
// memory; with `megabytes`, the relay offers a release of that size.
Run runHost(size_t megabytes) {
  bool update = megabytes > 0;
  LoopbackRelay relay;
  std::string asset = qel::assetName(qel::platformTag());
  relay.setAsset(asset, std::string(megabytes << 20, 'q'));
  relay.setVersionJson(R"({"version":"1.10.0","sha256":{")" + asset + R"(":")" + std::string(64, '0') + R"("}})");
  qel::testing::TempHome home;
  home.write("bin/qel-host", *qel::readFile(QEL_HOST_190_BINARY), 0755);
  HostOptions options{.home = home.path(), .binary = home.path("bin/qel-host")};
  if (update) options.env["QEL_NO_UPDATE"] = std::nullopt;
  auto start = std::chrono::steady_clock::now();
  HostProcess host({"-relay", relay.baseUrl(), "-headless", "-new"}, options);
  if (!relay.waitForCalls("/v1/host/register", 1, 120s)) {
    std::fprintf(stderr, "the host did not register:\n%s", host.stdoutText().c_str());
    return {};
  }
  Run run{peakMemoryKb(host.pid()), std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  if (update && host.stdoutText().find("could not be verified") == std::string::npos)
    std::fprintf(stderr, "unexpected output:\n%s", host.stdoutText().c_str());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  std::printf("build: %s, %u cores\n", QEL_BUILD_TYPE, std::thread::hardware_concurrency());
  Run plain = runHost(0);
  Run updating = runHost(megabytes);
  std::printf("peak memory without an update:          %8ld kB\n", plain.peakKb);
  std::printf("peak memory with a %zu MB download:      %8ld kB  (%.2fx; download and start-up took %.2f s)\n",
              megabytes, updating.peakKb, static_cast<double>(updating.peakKb) / static_cast<double>(plain.peakKb),
              updating.seconds);
  return 0;
}
