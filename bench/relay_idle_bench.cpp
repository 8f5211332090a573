// qel-relayd's memory per idle session: N sessions registered and joined, each
// with a host poll and an agent's events wait held open, against the relay's
// own resident memory before them and with only their stored rows, measured in
// the same run. Also the relay's threads and CPU while all of them idle.
//
//   build/bench/relay_idle_bench [sessions]
//
// Each session holds two connections on each side, so the bench raises its
// descriptor limit (which the relay inherits) as far as it may, and spreads
// its connections over several loopback source addresses, since one address
// has only ~28,000 ephemeral ports toward the relay's one port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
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

constexpr int kSessionsPerDevice = 40;  // the relay allows 50 open sessions per device
constexpr int kPerSourceAddress = 20000;

// Raises this process's descriptor limit (inherited by the relay it starts):
// to the system's ceiling when privileged, else the hard limit. The limit.
rlim_t raiseDescriptors() {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  long ceiling = 0;
  std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
  rlimit wanted{static_cast<rlim_t>(ceiling), static_cast<rlim_t>(ceiling)};
  if (ceiling > 0 && setrlimit(RLIMIT_NOFILE, &wanted) == 0) return wanted.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// Connects from 127.0.<k>.1 and sends `request`; the answer is read later.
int sendFrom(int port, int index, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(index / kPerSourceAddress + 1) * 256u);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is chosen at connect, per destination: a port of an earlier run
  // still in TIME_WAIT toward another relay port does not count against this one.
  int yes = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string signedPoll(const std::string& token, const TestDevice& device) {
  auto h = device.sign("GET", "/v1/host/next", "");
  return "GET /v1/host/next HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nX-QEL-Device: " + h.deviceId + "\r\nX-QEL-Device-Key: " + h.key + "\r\nX-QEL-Device-TS: " +
         h.timestamp + "\r\nX-QEL-Device-Nonce: " + h.nonce + "\r\nX-QEL-Device-Sig: " + h.signature + "\r\n\r\n";
}

std::string eventsWait(const std::string& agentToken) {
  return "GET /v1/agent/events?after=0&wait=30 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + agentToken +
         "\r\n\r\n";
}

struct Session {
  std::string hostToken, agentToken;
};

// Registers and joins session `i` (signed by its device).
bool makeSession(const std::string& url, const TestDevice& device, Session& out) {
  qel::HttpClient client(30s);
  qel::HttpRequest r{"POST", url + "/v1/host/register", {}, R"({"kind":"session","name":"bench"})"};
  auto h = device.sign("POST", "/v1/host/register", r.body);
  r.headers = {{"X-QEL-Device", h.deviceId}, {"X-QEL-Device-Key", h.key}, {"X-QEL-Device-TS", h.timestamp},
               {"X-QEL-Device-Nonce", h.nonce}, {"X-QEL-Device-Sig", h.signature}};
  qel::Result<qel::HttpResponse> answer = client.send(r);
  if (!answer.ok() || answer->status != 200) return false;
  qel::Result<qel::RegisterResp> resp = qel::decodeRegisterResp(answer->body);
  if (!resp.ok()) return false;
  out.hostToken = resp->hostToken;
  qel::HttpRequest join{"POST", url + "/v1/agent/join", {}, R"({"code":")" + resp->code + R"("})"};
  answer = client.send(join);
  if (!answer.ok() || answer->status != 200) return false;
  size_t at = answer->body.find("\"agent_token\":\"");
  if (at == std::string::npos) return false;
  at += 15;
  out.agentToken = answer->body.substr(at, answer->body.find('"', at) - at);
  return true;
}

// Waits until the relay has spent under 2% of a core over a second: every call is held.
void waitUntilQuiet(pid_t pid, std::chrono::seconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    double c0 = cpuSeconds(pid);
    std::this_thread::sleep_for(1s);
    if (cpuSeconds(pid) - c0 < 0.02) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = argc > 1 ? std::atoi(argv[1]) : 50000;
  rlim_t files = raiseDescriptors();
  int fit = static_cast<int>((files - 200) / 2);  // two connections a session in each process
  std::printf("build: %s, cores: %u, descriptor limit: %llu\n", QEL_BUILD_TYPE, std::thread::hardware_concurrency(),
              static_cast<unsigned long long>(files));
  if (sessions > fit) {
    std::printf("sessions: %d asked, %d fit the descriptor limit\n", sessions, fit);
    sessions = fit;
  }
  qel::testing::TempHome home;
  home.makeDir("relay");
  qel::testing::RelaydProcess relay(home.path("relay"),
                                   {"-poll-hold", "35", "-max-connections", std::to_string(2 * sessions + 1000)});
  if (relay.url().empty()) {
    std::fprintf(stderr, "qel-relayd did not start:\n%s", relay.output().c_str());
    return 1;
  }
  pid_t pid = relay.pid();
  long before = statusField(pid, "VmRSS");

  std::vector<TestDevice> devices;
  for (int i = 0; i < sessions; i += kSessionsPerDevice) devices.emplace_back(1000 + i / kSessionsPerDevice);
  std::vector<Session> made(static_cast<size_t>(sessions));
  std::atomic<int> next{0}, failed{0};
  auto setupStart = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (int i; (i = next++) < sessions;)
        if (!makeSession(relay.url(), devices[static_cast<size_t>(i / kSessionsPerDevice)], made[static_cast<size_t>(i)]))
          ++failed;
    });
  for (auto& t : workers) t.join();
  if (failed > 0) {
    std::fprintf(stderr, "%d of %d sessions could not be made\n", failed.load(), sessions);
    return 1;
  }
  double setup = std::chrono::duration<double>(std::chrono::steady_clock::now() - setupStart).count();
  waitUntilQuiet(pid, 10s);
  long registered = statusField(pid, "VmRSS");

  // The measured state must be reached within the agents' 30-second wait.
  auto holdStart = std::chrono::steady_clock::now();
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(sessions) * 2);
  for (int i = 0; i < sessions; ++i) {
    fds.push_back(sendFrom(relay.port(), 2 * i, signedPoll(made[i].hostToken, devices[i / kSessionsPerDevice])));
    fds.push_back(sendFrom(relay.port(), 2 * i + 1, eventsWait(made[i].agentToken)));
  }
  waitUntilQuiet(pid, 25s);
  double opened = std::chrono::duration<double>(std::chrono::steady_clock::now() - holdStart).count();
  long held = statusField(pid, "VmRSS");
  long threads = statusField(pid, "Threads");
  double cpu0 = cpuSeconds(pid);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);  // the idle period being measured
  double idleCpu = (cpuSeconds(pid) - cpu0) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  int answered = 0, notConnected = 0;
  for (int fd : fds) {
    char buf[64];
    if (fd < 0) ++notConnected;
    else if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0 && ++answered == 1) std::printf("first early answer: %.40s\n", buf);
  }
  long calls = static_cast<long>(sessions) * 2;
  std::printf("sessions: %d made in %.1f s; %ld calls held in %.1f s\n", sessions, setup, calls, opened);
  if (answered + notConnected > 0)
    std::printf("calls not held at the measurement: %d answered, %d not connected\n", answered, notConnected);
  std::printf("relay threads with every call held: %ld\n", threads);
  std::printf("resident memory: %ld kB empty, %ld kB with %d sessions stored, %ld kB with their calls held\n", before,
              registered, sessions, held);
  std::printf("per held call (poll or wait), beside the stored rows: %.2f kB\n",
              static_cast<double>(held - registered) / static_cast<double>(calls));
  std::printf("per session (rows + poll + wait): %.2f kB; ratio of the held calls to the empty relay: %.3f\n",
              static_cast<double>(held - before) / sessions, static_cast<double>(held - registered) / before);
  std::printf("relay CPU while %ld calls idle: %.2f%% of one core\n", calls, idleCpu * 100);
  for (int fd : fds)
    if (fd >= 0) close(fd);
  return 0;
}
