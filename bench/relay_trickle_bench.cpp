// A join's time at qel-relayd while 1,000 connections trickle header bytes at
// it (a slow-loris crowd that reconnects whenever the relay closes one),
// against its time on the unloaded relay measured in the same run.
//
//   build/bench/relay_trickle_bench [slow-connections] [joins]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "proto/records.h"
#include "raw_socket.h"
#include "relayd_process.h"
#include "sys/http_client.h"
#include "temp_home.h"
#include "test_device.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::testing::RawSocket;

// The median and the 95th percentile of `joins` joins, in milliseconds, one
// every `pause`: spread over the crowd's header deadline, so that its
// connections are closed and come back meanwhile.
std::pair<double, double> joinTimes(const std::string& url, const std::string& code, int joins,
                                    std::chrono::milliseconds pause = 0ms) {
  qel::HttpClient client(30s);
  std::vector<double> ms;
  for (int i = 0; i < joins; ++i) {
    if (pause > 0ms) std::this_thread::sleep_for(pause);
    qel::HttpRequest r{"POST", url + "/v1/agent/join", {}, R"({"code":")" + code + R"("})"};
    auto start = Clock::now();
    qel::Result<qel::HttpResponse> a = client.send(r);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!a.ok() || a->status != 200) std::fprintf(stderr, "join %d failed\n", i);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  int slow = argc > 1 ? std::atoi(argv[1]) : 1000;
  int joins = argc > 2 ? std::atoi(argv[2]) : 300;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  std::printf("build: %s, cores: %u, slow connections: %d, joins: %d\n", QEL_BUILD_TYPE,
              std::thread::hardware_concurrency(), slow, joins);
  qel::testing::TempHome home;
  home.makeDir("relay");
  qel::testing::RelaydProcess relay(home.path("relay"), {"-join-rate", "1000000"});  // every join on one session
  if (relay.url().empty()) return 1;

  qel::testing::TestDevice device(7);
  qel::HttpRequest reg{"POST", relay.url() + "/v1/host/register", {}, R"({"kind":"session","name":"bench"})"};
  auto h = device.sign("POST", "/v1/host/register", reg.body);
  reg.headers = {{"X-QEL-Device", h.deviceId}, {"X-QEL-Device-Key", h.key}, {"X-QEL-Device-TS", h.timestamp},
                 {"X-QEL-Device-Nonce", h.nonce}, {"X-QEL-Device-Sig", h.signature}};
  qel::Result<qel::HttpResponse> answer = qel::HttpClient(10s).send(reg);
  qel::Result<qel::RegisterResp> resp = answer.ok() ? qel::decodeRegisterResp(answer->body)
                                                    : qel::Result<qel::RegisterResp>(answer.status());
  if (!resp.ok()) return 1;

  joinTimes(relay.url(), resp->code, 30);  // warm up
  auto [quiet, quiet95] = joinTimes(relay.url(), resp->code, joins, 40ms);

  // The crowd: each connection sends one header byte about every second and
  // comes back as a new connection when the relay closes it.
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  std::thread crowd([&] {
    std::vector<RawSocket> conns;
    for (int i = 0; i < slow; ++i) {
      conns.emplace_back(relay.port());
      conns.back().send("GET /healthz HTTP/1.1\r\n");
    }
    for (size_t turn = 0; !stop; ++turn) {
      size_t slice = turn % 10;
      for (size_t i = slice; i < conns.size(); i += 10)
        if (!conns[i].send("X")) {
          conns[i] = RawSocket(relay.port());
          conns[i].send("GET /healthz HTTP/1.1\r\n");
          ++reconnects;
        }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2s);  // the crowd is in place
  auto [loaded, loaded95] = joinTimes(relay.url(), resp->code, joins, 40ms);
  stop = true;
  crowd.join();

  std::printf("join unloaded: median %.3f ms, p95 %.3f ms\n", quiet, quiet95);
  std::printf("join with %d trickling connections: median %.3f ms, p95 %.3f ms (crowd reconnected %ld times)\n", slow,
              loaded, loaded95, reconnects.load());
  std::printf("ratio: median %.2fx, p95 %.2fx\n", loaded / quiet, loaded95 / quiet95);
  return 0;
}
