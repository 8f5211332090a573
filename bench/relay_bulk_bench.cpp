// Another session's ping at qel-relayd while a 64 MiB request moves through it
// (the agent's upload in, the host's poll taking it out), against the same ping
// on the idle relay measured in the same run. The ping is an agent's
// `GET /v1/agent/status` on a kept connection, one after another; with
// `healthz` it is `GET /healthz`, which touches no store, so the two tell the
// HTTP layer's share from the store's.
//
//   build/bench/relay_bulk_bench [transfers] [idle-pings] [status|healthz]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "keep_alive.h"
#include "relayd_process.h"
#include "temp_home.h"
#include "test_device.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::bench::BenchSession;
using qel::bench::httpRequest;
using qel::bench::KeepAlive;

// Measures how moving one large request through qel-relayd slows another session's small calls.
// Two sessions are made, each signed by its own device, and one kept connection pings the relay:
// first on the idle relay, then nonstop while a mover thread submits a body of exactly kBody bytes
// as an agent request and takes it out with the host's poll, each on a kept connection of its own.
// The mover publishes its current step in `phase`, and each loaded ping is filed under the step
// read just before it starts. Medians, p95s and maxima are printed, overall and per step, and the
// exit status is 1 if any call missed a 200.
constexpr size_t kBody = 64u << 20;  // the relay's limit for a request body

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int transfers = argc > 1 ? std::atoi(argv[1]) : 4;
  int idlePings = argc > 2 ? std::atoi(argv[2]) : 1000;
  // Only a third argument of exactly "healthz" switches the ping; anything else keeps the status
  // call.
  bool health = argc > 3 && std::string(argv[3]) == "healthz";
  std::printf("build: %s, cores: %u, transfers of %zu MiB: %d, ping: %s\n", QEL_BUILD_TYPE,
              std::thread::hardware_concurrency(), kBody >> 20, transfers,
              health ? "GET /healthz" : "GET /v1/agent/status");
  qel::testing::TempHome home;
  home.makeDir("relay");
  qel::testing::RelaydProcess relay(home.path("relay"));
  if (relay.url().empty()) {
    std::fprintf(stderr, "qel-relayd did not start:\n%s", relay.output().c_str());
    return 1;
  }
  qel::testing::TestDevice bulkDevice(11), pingDevice(12);
  BenchSession bulk, other;
  if (!makeBenchSession(relay.url(), bulkDevice, bulk) || !makeBenchSession(relay.url(), pingDevice, other)) {
    std::fprintf(stderr, "could not make the sessions\n");
    return 1;
  }

  KeepAlive pingConn(relay.port());
  // Built once, so each timed ping covers only the exchange on the kept connection.
  const std::string status =
      health ? httpRequest("GET", "/healthz", "")
             : httpRequest("GET", "/v1/agent/status", "", {{"Authorization", "Bearer " + other.agentToken}});
  int failedPings = 0;
  auto ping = [&] {
    auto start = Clock::now();
    if (pingConn.exchange(status).status != 200) ++failedPings;
    return millis(Clock::now() - start);
  };
  for (int i = 0; i < 100; ++i) ping();  // warm up
  std::vector<double> idle;
  for (int i = 0; i < idlePings; ++i) idle.push_back(ping());

  std::string big = R"({"op":"write","args":["big.bin"],"stdin":")";
  // The JSON prefix is 42 characters, so 67,108,864 - 42 - 2 = 67,108,820 'a's plus the closing
  // two characters make the body exactly kBody.
  big.append(kBody - big.size() - 2, 'a');
  big += "\"}";
  std::atomic<bool> started{false}, done{false};
  // Plain loads and stores suffice: the pinger only needs a recent value to label each ping.
  std::atomic<int> phase{0};  // what the bulk session does: 0 between, 1 submitting, 2 polling
  std::vector<double> upload, download;
  int failedTransfers = 0;
  std::thread mover([&] {  // "bulk": ends after its transfers
    KeepAlive agent(relay.port()), host(relay.port());
    // Set after both kept connections exist, so the loaded pings start only once the mover is
    // ready.
    started = true;
    for (int t = 0; t < transfers; ++t) {
      phase = 1;
      auto t0 = Clock::now();
      qel::bench::HttpAnswer queued = agent.exchange(
          httpRequest("POST", "/v1/agent/request", big, {{"Authorization", "Bearer " + bulk.agentToken}}));
      auto t1 = Clock::now();
      // Signed inside each round and outside the timed span, so the download time covers only the
      // poll's exchange.
      std::string poll = httpRequest("GET", "/v1/host/next", "",
                                     qel::bench::hostHeaders(bulkDevice, bulk.hostToken, "GET", "/v1/host/next", ""));
      phase = 2;
      auto t2 = Clock::now();
      qel::bench::HttpAnswer taken = host.exchange(poll);
      auto t3 = Clock::now();
      phase = 0;
      // A poll answer shorter than the body by more than 100 bytes means the host did not receive
      // the whole request.
      if (queued.status != 200 || taken.status != 200 || taken.body.size() < kBody - 100) ++failedTransfers;
      upload.push_back(millis(t1 - t0));
      download.push_back(millis(t3 - t2));
    }
    done = true;
  });
  while (!started) std::this_thread::yield();
  std::vector<double> loaded;
  std::vector<double> byPhase[3];
  while (!done) {
    // Read before the ping, so a ping that spans a phase change is filed under the phase it began
    // in.
    int during = phase;
    double ms = ping();
    loaded.push_back(ms);
    byPhase[during].push_back(ms);
  }
  mover.join();

  auto [idleMedian, idle95] = qel::bench::medianAnd(idle, 0.95);
  auto [loadedMedian, loaded95] = qel::bench::medianAnd(loaded, 0.95);
  // A fraction of 1.0 yields the maximum; the median duplicates the one above.
  auto [loadedMedianAgain, loadedMax] = qel::bench::medianAnd(loaded, 1.0);
  (void)loadedMedianAgain;
  auto [uploadMedian, uploadMax] = qel::bench::medianAnd(upload, 1.0);
  auto [downloadMedian, downloadMax] = qel::bench::medianAnd(download, 1.0);
  if (failedPings + failedTransfers > 0)
    std::printf("FAILED: %d pings, %d transfers did not get 200\n", failedPings, failedTransfers);
  std::printf("64 MiB submit: median %.0f ms (max %.0f); the host's poll taking it: median %.0f ms (max %.0f)\n",
              uploadMedian, uploadMax, downloadMedian, downloadMax);
  std::printf("ping on the idle relay: median %.3f ms, p95 %.3f ms (%zu pings)\n", idleMedian, idle95, idle.size());
  std::printf("ping while 64 MiB move: median %.3f ms, p95 %.3f ms, max %.3f ms (%zu pings)\n", loadedMedian,
              loaded95, loadedMax, loaded.size());
  const char* phaseNames[] = {"between transfers", "during the submit", "during the poll"};
  for (int p = 0; p < 3; ++p) {
    if (byPhase[p].empty()) continue;
    auto [median, worst] = qel::bench::medianAnd(byPhase[p], 1.0);
    // Sums the pings longer than 100 ms, e.g. pings of 150 and 300 ms add 450, to show time lost
    // to stalls.
    double stalled = 0;
    for (double ms : byPhase[p])
      if (ms > 100) stalled += ms;
    std::printf("  pings %s: %zu, median %.3f ms, max %.1f ms, %.0f ms spent in pings over 100 ms\n",
                phaseNames[p], byPhase[p].size(), median, worst, stalled);
  }
  std::printf("ratio to idle: median %.2fx, p95 %.2fx (goal: at most 2x)\n", loadedMedian / idleMedian,
              loaded95 / idle95);
  // Any failed ping or transfer makes the run exit 1, even though the timings are still printed.
  return failedPings + failedTransfers > 0 ? 1 : 0;
}
