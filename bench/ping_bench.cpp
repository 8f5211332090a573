// Round trip of a "ping" through the real host and the loopback relay, beside
// the floor measured in the same run: the same relay answering the two bare
// exchanges of a request (the poll answer and the reply) from a plain client.
// Also the host's CPU while it idles in a long poll, and its resident memory.
//
//   build/bench/ping_bench [requests]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "loopback_relay.h"
#include "measure.h"
#include "ops/read.h"
#include "proto/device.h"
#include "sys/http_client.h"
#include "temp_home.h"
#include "tinyproxy.h"

namespace {

using qel::bench::cpuSeconds;
using qel::bench::statusField;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::testing::LoopbackRelay;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Pings per second through a host whose calls go through a proxy, for `span`
// (longer than the 5 s a probe result is kept, so the probes are paid again).
double proxiedPingsPerSecond(const std::string& proxies, std::chrono::seconds span) {
  qel::testing::TempHome home;
  LoopbackRelay relay;
  qel::testing::HostProcess host({"-relay", relay.baseUrl(), "-headless"},
                                 {.home = home.path(), .env = {{"QEL_PROXIES", proxies}}});
  if (!relay.waitForCalls("/v1/host/next", 1, 10s)) return 0;
  int done = 0;
  auto start = Clock::now();
  while (Clock::now() - start < span) {
    std::string id = "p";  // appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "p" + a temporary
    id += std::to_string(done);
    relay.enqueue(LoopbackRelay::requestJson(id, "ping"));
    if (!relay.waitForReply(id, 10s)) std::fprintf(stderr, "no reply through %s\n", proxies.c_str());
    ++done;
  }
  return done / seconds(Clock::now() - start);
}

// QEL_PROXIES with a dead entry before a live loopback proxy, against the live
// one alone: what choosing costs.
void proxyChoice() {
  if (!qel::testing::Tinyproxy::installed()) {
    std::printf("proxy choice: skipped, tinyproxy is not installed\n");
    return;
  }
  qel::testing::Tinyproxy dead("dead"), live("live");  // dead: its port refuses connections
  if (!live.start()) return;
  std::printf("proxy choice:\n");
  double alone = proxiedPingsPerSecond(live.address(), 11s);
  double behindDead = proxiedPingsPerSecond(dead.address() + "," + live.address(), 11s);
  std::printf("pings/s through the live proxy alone:          %8.0f\n", alone);
  std::printf("pings/s with a dead proxy listed before it:    %8.0f  (%.2fx the time)\n", behindDead,
              alone / behindDead);
}

}  // namespace

int main(int argc, char** argv) {
  int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  qel::testing::TempHome home;
  LoopbackRelay relay;

  // The floor: a plain client takes the request from the poll and posts a
  // reply, signing both calls with a device key as the host does.
  relay.addSession("F", "tok-f");
  qel::HttpClient client(40s);
  qel::DeviceKey key = *qel::DeviceKeyFromSeed(std::string(32, 'k'));
  const std::string deviceId = qel::DeviceIDFromRaw("ping-bench-floor");
  auto signedCall = [&](const std::string& method, const std::string& path, std::string body) {
    qel::HttpRequest req{method, relay.baseUrl() + path, {{"Authorization", "Bearer tok-f"}}, std::move(body)};
    if (!req.body.empty()) req.setHeader("Content-Type", "application/json");
    (void)qel::SignDevice(req, key, deviceId, method, path, req.body, std::chrono::system_clock::now());
    return req;
  };
  auto floorRun = [&](int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      relay.enqueue(LoopbackRelay::requestJson("f", "ping"), "F");
      if (!client.send(signedCall("GET", "/v1/host/next", "")).ok() ||
          !client.send(signedCall("POST", "/v1/host/reply", R"({"id":"f","output":"pong","exit_code":0})")).ok())
        std::fprintf(stderr, "floor call failed\n");
    }
    return seconds(Clock::now() - start) / n;
  };

  // The host: the agent queues a ping and waits for its reply.
  qel::testing::HostProcess host({"-relay", relay.baseUrl(), "-headless"}, {.home = home.path()});
  if (!relay.waitForCalls("/v1/host/next", 1, 10s)) {
    std::fprintf(stderr, "the host did not start polling:\n%s", host.stdoutText().c_str());
    return 1;
  }
  // Replies are counted as they arrive, so waiting costs the same at the
  // thousandth request as at the first.
  std::mutex mu;
  std::condition_variable arrived;
  int replies = 0;
  relay.setObserver([&](const qel::testing::RelayCall& call) {
    if (call.route != "/v1/host/reply" || call.token() == "tok-f") return;
    std::lock_guard lock(mu);
    ++replies;
    arrived.notify_all();
  });
  int sent = 0;
  auto hostRun = [&](int n) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      std::string id = "h";
      id += std::to_string(sent++);
      relay.enqueue(LoopbackRelay::requestJson(id, "ping"));
      std::unique_lock lock(mu);
      if (!arrived.wait_for(lock, 10s, [&] { return replies == sent; })) std::fprintf(stderr, "no reply\n");
    }
    return seconds(Clock::now() - start) / n;
  };

  floorRun(100);  // Warm both paths up: connections, caches.
  hostRun(100);
  double floorPer = floorRun(requests);
  double hostCpuBefore = cpuSeconds(host.pid());
  double hostPer = hostRun(requests);
  double hostCpuPer = (cpuSeconds(host.pid()) - hostCpuBefore) / requests;
  std::printf("build: %s, %u cores, %d requests\n", QEL_BUILD_TYPE, std::thread::hardware_concurrency(), requests);
  std::printf("ping round trip through the host: %8.1f us\n", hostPer * 1e6);
  std::printf("floor (poll answer + reply):      %8.1f us\n", floorPer * 1e6);
  std::printf("ratio: %.2fx (goal <= 1.2x)\n", hostPer / floorPer);
  std::printf("host CPU per request:             %8.1f us\n", hostCpuPer * 1e6);

  // A long reply: all lines of a 1,000,000-line file (about 31 MB of reply)
  // read through the host, beside the same read done here alone. The host's
  // CPU is its own share; the wall time also holds the loopback relay taking
  // in and parsing each body, which is most of it.
  {
    std::string path = home.path() + "/million.txt";
    {
      std::ofstream out(path);
      for (int i = 1; i <= 1000000; ++i) out << std::string(static_cast<size_t>(i % 3) * 4, ' ') << "value = f(" << i << ")\n";
    }
    std::printf("resident memory of the host before long replies: %ld kB\n", statusField(host.pid(), "VmRSS"));
    std::vector<double> hostTimes, hostCpu, aloneTimes;
    size_t replyBytes = 0;
    for (int round = 0; round < 5; ++round) {
      std::string id = "long" + std::to_string(round);
      auto start = Clock::now();
      double cpuBefore = cpuSeconds(host.pid());
      ++sent;
      relay.enqueue(LoopbackRelay::requestJson(id, "read", {"-force", "-limit", "1000000", path}));
      {
        std::unique_lock lock(mu);
        if (!arrived.wait_for(lock, 60s, [&] { return replies == sent; })) std::fprintf(stderr, "no long reply\n");
      }
      hostTimes.push_back(seconds(Clock::now() - start));
      hostCpu.push_back(cpuSeconds(host.pid()) - cpuBefore);
      if (!replyBytes) replyBytes = relay.waitForReply(id, 1s).value_or("").size();
      qel::ReadMemo memo;
      start = Clock::now();
      qel::OpResult alone = qel::read({"-force", "-limit", "1000000", path}, "/", memo);
      aloneTimes.push_back(seconds(Clock::now() - start));
      if (alone.exitCode != 0) std::fprintf(stderr, "the read alone failed\n");
    }
    std::sort(hostTimes.begin(), hostTimes.end());
    std::sort(aloneTimes.begin(), aloneTimes.end());
    std::sort(hostCpu.begin(), hostCpu.end());
    std::printf("long reply (%.1f MB) through the host: %8.1f ms  (min %.1f, max %.1f of 5)\n",
                static_cast<double>(replyBytes) / 1e6, hostTimes[2] * 1e3, hostTimes[0] * 1e3, hostTimes[4] * 1e3);
    std::printf("host CPU per long reply:               %8.1f ms  (min %.1f, max %.1f of 5)\n", hostCpu[2] * 1e3,
                hostCpu[0] * 1e3, hostCpu[4] * 1e3);
    std::printf("the same read alone, in this process:  %8.1f ms  (min %.1f, max %.1f of 5)\n", aloneTimes[2] * 1e3,
                aloneTimes[0] * 1e3, aloneTimes[4] * 1e3);
    std::printf("resident memory of the host after them: %ld kB\n", statusField(host.pid(), "VmRSS"));
  }

  // Idle: the host holds one long poll at a time and does nothing else.
  relay.setPollHold(40s);
  double cpuBefore = cpuSeconds(host.pid());
  auto idleStart = Clock::now();
  relay.waitForCalls("/v1/host/next", 1u << 30, 10s);  // Just the bound: nothing is queued.
  double idleCpu = (cpuSeconds(host.pid()) - cpuBefore) / seconds(Clock::now() - idleStart);
  std::printf("idle CPU while long-polling: %.3f%% of one core\n", idleCpu * 100);
  std::printf("resident memory of an idle host: %ld kB\n", statusField(host.pid(), "VmRSS"));
  proxyChoice();
  return 0;
}
