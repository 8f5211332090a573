// qel-relayd on PostgreSQL against qel-relayd on SQLite, in the same run: the
// round trip of one request (the agent submits, the host's poll takes it, the
// host replies, the agent fetches the reply: four HTTP calls) and the relay's
// CPU per round trip; then round trips per second with many sessions at once
// through haproxy, to one relay process and to two on the same database.
// The test server runs without fsync, as SQLite's NORMAL sync does not sync
// each commit either; a production server's commits wait for its disk.
//
//   build/bench/relay_postgres_bench [round-trips] [sessions] [seconds]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "haproxy_process.h"
#include "measure.h"
#include "postgres_server.h"
#include "relayd_process.h"
#include "sys/http_client.h"
#include "temp_home.h"

namespace {

using namespace std::chrono_literals;
using qel::HttpClient;
using qel::HttpRequest;
using qel::bench::Clock;

std::string field(const qel::Result<qel::HttpResponse>& a, const char* key) {
  if (!a.ok() || a->status != 200) return "";
  nlohmann::json v = nlohmann::json::parse(a->body, nullptr, false);
  return v.is_object() ? v.value(key, "") : "";
}

// One session's two sides, speaking the relay's protocol directly (unsigned
// host: the relay runs with -allow-unsigned).
class Session {
 public:
  explicit Session(std::string url) : url_(std::move(url)) {
    auto reg = client_.send({"POST", url_ + "/v1/host/register", {}, R"({"kind":"session","name":"bench"})"});
    hostToken_ = field(reg, "host_token");
    auto join = client_.send({"POST", url_ + "/v1/agent/join", {}, R"({"code":")" + field(reg, "code") + R"("})"});
    agentToken_ = field(join, "agent_token");
  }
  bool ok() const { return !hostToken_.empty() && !agentToken_.empty(); }

  // One request from the agent to the host and its reply back; false on any failure.
  bool roundTrip() {
    auto sent = call("POST", "/v1/agent/request", R"({"op":"ping"})", agentToken_);
    std::string id = field(sent, "id");
    auto polled = call("GET", "/v1/host/next", "", hostToken_);
    if (id.empty() || !polled.ok() || polled->status != 200) return false;
    auto replied = call("POST", "/v1/host/reply", R"({"id":")" + id + R"(","output":"pong","exit_code":0})",
                        hostToken_);
    auto fetched = call("GET", "/v1/agent/reply/" + id + "?wait=10", "", agentToken_);
    return replied.ok() && replied->status == 200 && fetched.ok() && fetched->status == 200;
  }

 private:
  qel::Result<qel::HttpResponse> call(const char* method, const std::string& path, std::string body,
                                      const std::string& token) {
    HttpRequest r{method, url_ + path, {}, std::move(body)};
    r.setHeader("Authorization", "Bearer " + token);
    return client_.send(r);
  }

  std::string url_;
  HttpClient client_{30s};
  std::string hostToken_, agentToken_;
};

struct Single {
  double medianMs = 0;
  double relayCpuUs = 0;  // per round trip
};

Single measureSingle(const std::string& url, pid_t relay, int trips) {
  Session s(url);
  if (!s.ok()) return {};
  for (int i = 0; i < 50; ++i) s.roundTrip();  // warm up: connections, prepared statements
  std::vector<double> ms;
  double cpu = qel::bench::cpuSeconds(relay);
  for (int i = 0; i < trips; ++i) {
    auto start = Clock::now();
    if (!s.roundTrip()) std::fprintf(stderr, "round trip %d failed\n", i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  cpu = qel::bench::cpuSeconds(relay) - cpu;
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], cpu / trips * 1e6};
}

// Round trips per second over `sessions` sessions, each on a thread of its own.
double throughput(const std::string& url, int sessions, std::chrono::seconds duration) {
  std::vector<std::unique_ptr<Session>> all;
  for (int i = 0; i < sessions; ++i) all.push_back(std::make_unique<Session>(url));
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (auto& s : all)
    threads.emplace_back([&, session = s.get()] {
      while (!stop) (session->roundTrip() ? done : failed)++;
    });
  std::this_thread::sleep_for(duration);  // the measuring window
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::fprintf(stderr, "%ld round trips failed\n", failed.load());
  return static_cast<double>(done) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int trips = argc > 1 ? std::atoi(argv[1]) : 500;
  int sessions = argc > 2 ? std::atoi(argv[2]) : 16;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::printf("build: %s, cores: %u, round trips: %d, sessions: %d, %d s each\n", QEL_BUILD_TYPE,
              std::thread::hardware_concurrency(), trips, sessions, seconds);
  qel::testing::PostgresServer* pg = qel::testing::PostgresServer::shared();
  if (!pg) {
    std::fprintf(stderr, "%s\n", qel::testing::PostgresServer::whyNot().c_str());
    return 1;
  }
  qel::testing::TempHome home;
  home.makeDir("sqlite", 0700);
  home.makeDir("pg", 0700);

  Single sqlite, postgres;
  {
    qel::testing::RelaydProcess relay(home.path("sqlite"), {"-allow-unsigned"});
    if (relay.url().empty()) return 1;
    sqlite = measureSingle(relay.url(), relay.pid(), trips);
  }
  std::vector<std::string> args{"-db", pg->url(pg->newDatabase()), "-allow-unsigned"};
  {
    qel::testing::RelaydProcess relay(home.path("pg"), args);
    if (relay.url().empty()) return 1;
    postgres = measureSingle(relay.url(), relay.pid(), trips);
  }
  std::printf("round trip, median: SQLite %.3f ms, PostgreSQL %.3f ms (%.2fx)\n", sqlite.medianMs, postgres.medianMs,
              postgres.medianMs / sqlite.medianMs);
  std::printf("relay CPU per round trip: SQLite %.0f us, PostgreSQL %.0f us (%.2fx)\n", sqlite.relayCpuUs,
              postgres.relayCpuUs, postgres.relayCpuUs / sqlite.relayCpuUs);

  if (!qel::testing::HaproxyProcess::installed()) {
    std::printf("haproxy is not installed: no throughput figures\n");
    return 0;
  }
  qel::testing::RelaydProcess a(home.path("pg"), args), b(home.path("pg"), args);
  if (a.url().empty() || b.url().empty()) return 1;
  double one, two;
  {
    qel::testing::HaproxyProcess lb({a.port()});
    if (!lb.started()) return 1;
    one = throughput(lb.url(), sessions, std::chrono::seconds(seconds));
  }
  {
    qel::testing::HaproxyProcess lb({a.port(), b.port()});
    if (!lb.started()) return 1;
    std::this_thread::sleep_for(1s);  // both backends pass their first checks
    two = throughput(lb.url(), sessions, std::chrono::seconds(seconds));
  }
  std::printf("round trips per second through haproxy: one relay %.0f, two relays %.0f (%.2fx)\n", one, two,
              two / one);
  return 0;
}
