// qel-relayd's memory per idle session: N sessions registered, each with a
// host poll held open, against the relay's own resident memory before them,
// measured in the same run. Also the relay's CPU while all of them idle.
//
//   build/bench/relay_idle_bench [sessions]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "proto/records.h"
#include "relayd_process.h"
#include "sys/http_client.h"
#include "temp_home.h"
#include "test_device.h"

namespace {

using qel::bench::cpuSeconds;
using qel::bench::statusField;
using namespace std::chrono_literals;
using qel::testing::TestDevice;

// Opens a connection and sends one signed poll; the answer is never read.
int holdPoll(int port, const std::string& token, const TestDevice& device) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  auto h = device.sign("GET", "/v1/host/next", "");
  std::string request = "GET /v1/host/next HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                        "\r\nX-QEL-Device: " + h.deviceId + "\r\nX-QEL-Device-Key: " + h.key +
                        "\r\nX-QEL-Device-TS: " + h.timestamp + "\r\nX-QEL-Device-Nonce: " + h.nonce +
                        "\r\nX-QEL-Device-Sig: " + h.signature + "\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::printf("build: %s, cores: %u, sessions: %d\n", QEL_BUILD_TYPE, std::thread::hardware_concurrency(), sessions);
  qel::testing::TempHome home;
  home.makeDir("relay");
  qel::testing::RelaydProcess relay(home.path("relay"), {"-poll-hold", "35"});
  if (relay.url().empty()) {
    std::fprintf(stderr, "qel-relayd did not start:\n%s", relay.output().c_str());
    return 1;
  }
  pid_t pid = relay.pid();
  long before = statusField(pid, "VmRSS");

  std::vector<TestDevice> devices;
  std::vector<std::string> tokens;
  qel::HttpClient client(10s);
  for (int i = 0; i < sessions; ++i) {
    devices.emplace_back(1000 + i);
    qel::HttpRequest r{"POST", relay.url() + "/v1/host/register", {}, R"({"kind":"session","name":"bench"})"};
    auto h = devices.back().sign("POST", "/v1/host/register", r.body);
    r.headers = {{"X-QEL-Device", h.deviceId}, {"X-QEL-Device-Key", h.key}, {"X-QEL-Device-TS", h.timestamp},
                 {"X-QEL-Device-Nonce", h.nonce}, {"X-QEL-Device-Sig", h.signature}};
    qel::Result<qel::HttpResponse> answer = client.send(r);
    qel::Result<qel::RegisterResp> resp =
        answer.ok() && answer->status == 200 ? qel::decodeRegisterResp(answer->body) : qel::Status(qel::Code::kInternal, "");
    if (!resp.ok()) {
      std::fprintf(stderr, "registration %d failed: %s\n", i, answer.ok() ? answer->body.c_str() : "transport");
      return 1;
    }
    tokens.push_back(resp->hostToken);
  }
  long registered = statusField(pid, "VmRSS");

  std::vector<int> polls;
  for (int i = 0; i < sessions; ++i) polls.push_back(holdPoll(relay.port(), tokens[i], devices[i]));
  // Every held poll has a worker thread (beside main and the listener): wait until they all do.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (statusField(pid, "Threads") < sessions + 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  long threads = statusField(pid, "Threads");
  std::this_thread::sleep_for(2s);  // the last polls finish their checks and settle into waiting
  long held = statusField(pid, "VmRSS");
  double cpu0 = cpuSeconds(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);  // the idle period being measured
  double idleCpu = (cpuSeconds(pid) - cpu0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  int answered = 0, failed = 0;
  for (int fd : polls) {
    char buf[64];
    if (fd < 0) ++failed;
    else if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0 && ++answered == 1) std::printf("first answer: %.40s\n", buf);
  }
  if (answered + failed > 0) std::printf("polls not held: %d answered at once, %d not connected\n", answered, failed);
  std::printf("relay threads with the polls held: %ld\n", threads);
  std::printf("resident memory: %ld kB before, %ld kB with %d sessions, %ld kB with their polls held\n", before,
              registered, sessions, held);
  std::printf("per idle session (stored + poll held): %.1f kB; ratio to the empty relay: %.4f\n",
              static_cast<double>(held - before) / sessions, static_cast<double>(held - before) / sessions / before);
  std::printf("relay CPU while %d polls idle: %.2f%% of one core\n", sessions, idleCpu * 100);
  for (int fd : polls)
    if (fd >= 0) close(fd);
  return 0;
}
