// One request's round trip through qel-relayd, as four HTTP exchanges on kept
// connections: the agent submits it, the host's poll takes it, the host
// replies, the agent fetches the reply. Against an ideal server measured in the
// same run: the same four exchanges, the same client, bodies of the same
// sizes, with a minimal HTTP/1.1 server in this process that answers each at
// once. Each block of round trips takes new kept connections to both. Signing the host's calls is the client's work and is left out of both.
//
//   build/bench/relay_round_trip_bench [round-trips]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

using Clock = std::chrono::steady_clock;
using qel::bench::httpRequest;
using qel::bench::KeepAlive;

constexpr int kBlock = 100;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The reference: answers every request on its connection at once with a
// body of the size the relay gives for it (the request's own body for a
// POST, a reply's size for a GET). Thread per connection; stops with close().
class IdealServer {
 public:
  IdealServer() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(listen_, 16);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] {  // "ideal-accept": ends when the listening socket is shut down
      for (int fd; (fd = accept(listen_, nullptr, nullptr)) >= 0;) connections_.emplace_back([fd] { serve(fd); });
    });
  }
  ~IdealServer() {
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    close(listen_);
    for (auto& t : connections_) t.join();  // each ends when its client closes
  }
  int port() const { return port_; }

 private:
  static void serve(int fd) {
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::string buffer;
    while (answerOne(fd, buffer)) {
    }
    close(fd);
  }

  // Reads one request from `fd` (after what `buffer` holds) and answers it;
  // false once the client has gone.
  static bool answerOne(int fd, std::string& buffer) {
    const std::string reply = R"({"id":"q0123456789ab","output":"pong","exit_code":0})";
    char chunk[1 << 16];
    auto more = [&] {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
      return n > 0;
    };
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return false;
    size_t length = 0, at = buffer.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    while (buffer.size() < end + 4 + length)
      if (!more()) return false;
    std::string body = length > 0 ? buffer.substr(end + 4, length) : reply;
    buffer.erase(0, end + 4 + length);
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    return send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
  }

  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // acceptor's thread only, until the destructor
};

// Times `n` round trips of four exchanges against `port`; the microseconds of
// each (the exchanges only). `relayHost` signs the host's calls when set.
std::vector<double> roundTrips(int port, int n, const qel::testing::TestDevice* device,
                               const qel::bench::BenchSession& session, int& failures) {
  KeepAlive agent(port), host(port);
  const std::vector<std::pair<std::string, std::string>> agentAuth = {
      {"Authorization", "Bearer " + session.agentToken}};
  const std::string submit = httpRequest("POST", "/v1/agent/request", R"({"op":"ping","say":"bench"})", agentAuth);
  auto hostCall = [&](const std::string& method, const std::string& path, const std::string& body) {
    return httpRequest(method, path, body,
                       device ? qel::bench::hostHeaders(*device, session.hostToken, method, path, body)
                              : std::vector<std::pair<std::string, std::string>>{});
  };
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    qel::bench::HttpAnswer queued = agent.exchange(submit);
    Clock::duration spent = Clock::now() - t0;
    std::string id = device ? qel::bench::idOf(queued.body) : "q0123456789ab";
    std::string poll = hostCall("GET", "/v1/host/next", "");
    auto t1 = Clock::now();
    qel::bench::HttpAnswer taken = host.exchange(poll);
    spent += Clock::now() - t1;
    std::string reply = hostCall("POST", "/v1/host/reply", R"({"id":")" + id + R"(","output":"pong","exit_code":0})");
    auto t2 = Clock::now();
    qel::bench::HttpAnswer stored = host.exchange(reply);
    spent += Clock::now() - t2;
    std::string fetch = httpRequest("GET", "/v1/agent/reply/" + id + "?wait=0", "", agentAuth);
    auto t3 = Clock::now();
    qel::bench::HttpAnswer fetched = agent.exchange(fetch);
    spent += Clock::now() - t3;
    if (queued.status != 200 || taken.status != 200 || stored.status != 200 || fetched.status != 200) ++failures;
    times.push_back(micros(spent));
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::printf("build: %s, cores: %u, round trips: %d\n", QEL_BUILD_TYPE, std::thread::hardware_concurrency(), n);
  qel::testing::TempHome home;
  home.makeDir("relay");
  qel::testing::RelaydProcess relay(home.path("relay"));
  if (relay.url().empty()) {
    std::fprintf(stderr, "qel-relayd did not start:\n%s", relay.output().c_str());
    return 1;
  }
  qel::testing::TestDevice device(21);
  qel::bench::BenchSession session;
  if (!makeBenchSession(relay.url(), device, session)) {
    std::fprintf(stderr, "could not make the session\n");
    return 1;
  }
  IdealServer ideal;
  int failures = 0;
  roundTrips(relay.port(), 100, &device, session, failures);  // warm up
  roundTrips(ideal.port(), 100, nullptr, session, failures);
  // In alternating blocks, so that a change in the machine's load meets both alike.
  std::vector<double> viaRelay, viaIdeal;
  for (int done = 0; done < n; done += kBlock) {
    int block = std::min(kBlock, n - done);
    for (double us : roundTrips(relay.port(), block, &device, session, failures)) viaRelay.push_back(us);
    for (double us : roundTrips(ideal.port(), block, nullptr, session, failures)) viaIdeal.push_back(us);
  }
  if (failures > 0) std::printf("FAILED: %d round trips had an answer other than 200\n", failures);

  auto [relayMedian, relay95] = qel::bench::medianAnd(viaRelay, 0.95);
  auto [idealMedian, ideal95] = qel::bench::medianAnd(viaIdeal, 0.95);
  std::printf("ideal server, 4 exchanges: median %.1f us, p95 %.1f us\n", idealMedian, ideal95);
  std::printf("qel-relayd, 4 exchanges:   median %.1f us, p95 %.1f us\n", relayMedian, relay95);
  std::printf("ratio relay/ideal: median %.2fx, p95 %.2fx\n", relayMedian / idealMedian, relay95 / ideal95);
  return failures > 0 ? 1 : 0;
}
