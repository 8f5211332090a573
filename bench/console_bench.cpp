// The web console's figures against the real qel-relayd on loopback, each
// beside a reference measured in the same run:
//   - from the host's event to the page's held events call answering, median
//     of 100 (goal 100 ms), against the agent's events wait for the same event;
//   - the bytes of the session page's first load (goal 100 kB), all of them
//     from the relay itself;
//   - the relay's memory per open page, a held events call each (goal 16 kB),
//     against the same number of agents' events waits.
//
//   build/bench/console_bench [pages]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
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

using namespace std::chrono_literals;
using qel::bench::Clock;
using qel::bench::cpuSeconds;
using qel::bench::statusField;
using qel::testing::TestDevice;

struct Session {
  std::string url, hostToken, agentToken, cookie;
  int64_t id = 0;
  const TestDevice* device = nullptr;
};

qel::HttpRequest signedCall(const Session& s, const std::string& method, const std::string& path, std::string body) {
  qel::HttpRequest r{method, s.url + path, {}, std::move(body)};
  auto h = s.device->sign(method, path, r.body);
  r.headers = {{"X-QEL-Device", h.deviceId}, {"X-QEL-Device-Key", h.key}, {"X-QEL-Device-TS", h.timestamp},
               {"X-QEL-Device-Nonce", h.nonce}, {"X-QEL-Device-Sig", h.signature}};
  if (!s.hostToken.empty()) r.headers.emplace_back("Authorization", "Bearer " + s.hostToken);
  return r;
}

std::string field(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\":\"?([^\",}]*)");
  return std::regex_search(json, m, re) ? std::string(m[1]) : "";
}

// Registers a session, joins an agent and signs a browser in.
bool makeSession(Session& s) {
  qel::HttpClient client(30s);
  auto answer = client.send(signedCall(s, "POST", "/v1/host/register", R"({"kind":"session","name":"bench"})"));
  if (!answer.ok() || answer->status != 200) return false;
  auto resp = qel::decodeRegisterResp(answer->body);
  if (!resp.ok()) return false;
  s.hostToken = resp->hostToken;
  answer = client.send({"POST", s.url + "/v1/agent/join", {}, R"({"code":")" + resp->code + R"("})"});
  if (!answer.ok() || answer->status != 200) return false;
  s.agentToken = field(answer->body, "agent_token");
  std::string secret = resp->web.substr(resp->web.find("#login=") + 7);
  httplib::Client http(s.url);
  auto signin = http.Post("/v1/console/signin", {{"Origin", s.url}}, R"({"link":")" + secret + R"("})",
                          "application/json");
  if (!signin || signin->status != 200) return false;
  std::string cookie = signin->get_header_value("Set-Cookie");
  s.cookie = cookie.substr(0, cookie.find(';'));
  s.id = std::stoll(field(signin->body, "session"));
  return true;
}

std::string consoleWait(const Session& s, int64_t after) {
  return "GET /v1/console/session/" + std::to_string(s.id) + "/events?after=" + std::to_string(after) +
         "&wait=30 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + s.cookie + "\r\n\r\n";
}
std::string agentWait(const Session& s, int64_t after) {
  return "GET /v1/agent/events?after=" + std::to_string(after) + "&wait=30 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Authorization: Bearer " + s.agentToken + "\r\n\r\n";
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &yes, sizeof yes);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and waits on its own thread for the first byte of the answer.
class Waiter {
 public:
  Waiter(int port, const std::string& request) : fd_(connectTo(port)) {
    if (fd_ >= 0 && write(fd_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      close(fd_);
      fd_ = -1;
    }
    thread_ = std::thread([this] {
      char c;
      if (fd_ >= 0 && recv(fd_, &c, 1, 0) == 1) answered_ = Clock::now();
    });
  }
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  Clock::time_point answered() {
    thread_.join();
    return answered_;
  }

 private:
  int fd_;
  Clock::time_point answered_{};
  std::thread thread_;
};

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2] * 1000;
}

void waitUntilQuiet(pid_t pid, std::chrono::seconds bound) {
  for (auto end = Clock::now() + bound; Clock::now() < end;) {
    double c0 = cpuSeconds(pid);
    std::this_thread::sleep_for(500ms);
    if (cpuSeconds(pid) - c0 < 0.01) return;
  }
}

// The relay's resident memory growth in KiB per held call, for `count` calls.
double kibPerHeldCall(pid_t pid, int port, int count, const std::function<std::string()>& request) {
  waitUntilQuiet(pid, 10s);
  long before = statusField(pid, "VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    std::string r = request();
    if (fd >= 0 && write(fd, r.data(), r.size()) == static_cast<ssize_t>(r.size())) fds.push_back(fd);
  }
  waitUntilQuiet(pid, 20s);
  long after = statusField(pid, "VmRSS");
  for (int fd : fds) close(fd);
  return static_cast<double>(after - before) / static_cast<double>(fds.size());
}

}  // namespace

int main(int argc, char** argv) {
  int pages = argc > 1 ? std::atoi(argv[1]) : 2000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  pages = std::min<int>(pages, static_cast<int>(lim.rlim_cur / 2) - 100);
  std::printf("build: %s, cores: %u\n", QEL_BUILD_TYPE, std::thread::hardware_concurrency());

  qel::testing::TempHome home;
  home.makeDir("relay", 0700);
  qel::testing::RelaydProcess relay(home.path("relay"), {"-max-connections", std::to_string(2 * pages + 1000)});
  if (relay.url().empty()) {
    std::fprintf(stderr, "qel-relayd did not start:\n%s", relay.output().c_str());
    return 1;
  }
  TestDevice device(7);
  Session s{.url = relay.url(), .device = &device};
  if (!makeSession(s)) {
    std::fprintf(stderr, "could not make a session\n");
    return 1;
  }

  // 1. The host's event to the page, beside the same event to the agent.
  qel::HttpClient client(30s);
  std::vector<double> page, agent;
  int64_t seq = 0;
  for (int i = 0; i <= 100; ++i) {
    Waiter toPage(relay.port(), consoleWait(s, seq));
    Waiter toAgent(relay.port(), agentWait(s, seq));
    std::this_thread::sleep_for(30ms);  // both calls are held by now
    auto posted = Clock::now();
    auto answer = client.send(signedCall(s, "POST", "/v1/host/event", R"({"kind":"system","text":"tick"})"));
    if (!answer.ok() || answer->status != 200) {
      std::fprintf(stderr, "the event was refused\n");
      return 1;
    }
    double p = std::chrono::duration<double>(toPage.answered() - posted).count();
    double a = std::chrono::duration<double>(toAgent.answered() - posted).count();
    ++seq;
    if (i == 0) continue;  // warming up
    page.push_back(p);
    agent.push_back(a);
  }
  double pageMs = medianMs(page), agentMs = medianMs(agent);
  std::printf("host event to the page: median %.2f ms of 100 (goal 100 ms); to the agent's wait %.2f ms; ratio %.2f\n",
              pageMs, agentMs, pageMs / agentMs);

  // 2. The page's first load: the page and every file it names.
  httplib::Client http(s.url);
  size_t bytes = 0, files = 0;
  bool foreign = false;
  std::vector<std::string> paths = {"/console/"};
  for (size_t i = 0; i < paths.size(); ++i) {
    auto r = http.Get(paths[i]);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "%s did not load\n", paths[i].c_str());
      return 1;
    }
    bytes += r->body.size();
    ++files;
    foreign = foreign || std::regex_search(r->body, std::regex(R"((src|href)\s*=\s*["']?(https?:)?//)"));
    if (i > 0) continue;
    static const std::regex named(R"re((?:src|href)="([\w.-]+\.(?:js|css))")re");
    for (std::sregex_iterator m(r->body.begin(), r->body.end(), named), end; m != end; ++m)
      paths.push_back("/console/" + (*m)[1].str());
  }
  std::printf("first load of the session page: %zu bytes in %zu files (goal 100 kB); from another origin: %s\n", bytes,
              files, foreign ? "YES" : "nothing");

  // 3. Memory per open page, beside as many agents waiting for events on a
  // relay of their own (memory freed by the first would flatter the second).
  double perPage = kibPerHeldCall(relay.pid(), relay.port(), pages, [&] { return consoleWait(s, seq + 1000); });
  home.makeDir("reference", 0700);
  qel::testing::RelaydProcess reference(home.path("reference"), {"-max-connections", std::to_string(2 * pages + 1000)});
  Session r{.url = reference.url(), .device = &device};
  if (reference.url().empty() || !makeSession(r)) {
    std::fprintf(stderr, "the reference relay did not start:\n%s", reference.output().c_str());
    return 1;
  }
  double perAgent = kibPerHeldCall(reference.pid(), reference.port(), pages, [&] { return agentWait(r, 1000); });
  std::printf("relay memory per open page: %.1f KiB over %d pages (goal 16 kB); per agent events wait %.1f KiB; "
              "ratio %.2f\n",
              perPage, pages, perAgent, perPage / perAgent);
  return 0;
}
