// Soak: the real host under load and under relay faults, through a small
// fault-injecting proxy in front of the loopback relay.
//
//   build/bench/relay_soak [outage seconds, default 120]
//
// 1. Load: 1,000 requests in flight at once (reads, small bash commands, pings,
//    waits that the user's messages answer). Every one must be answered exactly
//    once; the host's descriptors, threads and resident memory are read from
//    /proc before and after.
// 2. Faults, each followed by a ping that must be answered: a 5xx storm, a
//    poll held past the host's 40 s limit, connections reset, an answer that
//    stalls mid-body, malformed and huge request bodies, and an outage of
//    minutes during which the user types a message that must not be lost.
// Prints the figures; exits 1 when a request went unanswered or was answered
// twice, or the host ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "loopback_relay.h"
#include "temp_home.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::testing::HostProcess;
using qel::testing::LoopbackRelay;
using qel::testing::RelayCall;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A TCP forwarder to the relay whose next connections can be reset or stalled.
class FaultProxy {
 public:
  enum class Mode { kPass, kReset, kStall };

  explicit FaultProxy(int target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 512);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { acceptLoop(); }).detach();  // "proxy-accept": lives as long as the process
  }
  int port() const { return port_; }
  void setMode(Mode mode) { mode_ = mode; }
  int faulted() const { return faulted_; }

 private:
  void acceptLoop() {
    for (;;) {
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Mode mode = mode_;
      if (mode == Mode::kReset) {
        ++faulted_;
        linger hard{1, 0};  // closing with no linger sends a reset
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(client);
        continue;
      }
      std::thread([this, client, mode] { forward(client, mode); }).detach();  // ends with the connection
    }
  }

  void forward(int client, Mode mode) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    if (mode == Mode::kStall) ++faulted_;
    size_t toClient = 0;
    bool stalled = false;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buf[65536];
    for (;;) {
      int ready = ::poll(fds, stalled ? 1 : 2, 100);
      if (ready < 0) break;
      // A kept-alive connection would carry the host past a change of mode:
      // end it, so the next call connects anew and meets the fault.
      if (mode == Mode::kPass && mode_ != Mode::kPass) break;
      if (ready == 0) continue;
      if (fds[0].revents) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0 || (!stalled && ::write(server, buf, static_cast<size_t>(n)) != n)) break;
      }
      if (!stalled && fds[1].revents) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        // A stalled answer sends its first bytes, then nothing more, with the
        // connection left open until the client gives up.
        if (mode == Mode::kStall && toClient + static_cast<size_t>(n) > 40) {
          n = static_cast<ssize_t>(40 - toClient);
          stalled = true;
        }
        if (n > 0 && ::write(client, buf, static_cast<size_t>(n)) != n) break;
        toClient += static_cast<size_t>(n);
      }
    }
    ::close(client);
    ::close(server);
  }

  int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<int> faulted_{0};
};

struct ProcFigures {
  int fds = 0, threads = 0;
  long rssKb = 0;
};

ProcFigures figures(pid_t pid) {
  ProcFigures f;
  std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::stoi(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::stol(line.substr(6));
  }
  std::string fdDir = proc + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fdDir)) (void)e, ++f.fds;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int outage = argc > 1 ? std::atoi(argv[1]) : 120;
  ::signal(SIGPIPE, SIG_IGN);  // the proxy writes to connections the host may have dropped
  qel::testing::TempHome home;
  LoopbackRelay relay;
  home.makeDir("work");
  home.write("work/a.txt", "alpha\nbeta\n");
  FaultProxy proxy(relay.port());
  std::string base = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/ack/qel";
  HostProcess host({"-relay", base, "-mode", "full"}, {.home = home.path(), .cwd = home.path("work")});
  if (!relay.waitForCalls("/v1/host/next", 1, 20s)) {
    std::fprintf(stderr, "the host did not poll\n%s", host.stdoutText().c_str());
    return 2;
  }
  bool failed = false;
  int sent = 0;
  auto ping = [&](const char* after) {
    std::string id = "p" + std::to_string(sent++);
    auto start = Clock::now();
    relay.enqueue(LoopbackRelay::requestJson(id, "ping"));
    bool ok = relay.waitForReply(id, 120s).has_value();
    std::printf("%-44s %s after %.1f s\n", after, ok ? "answered" : "NOT ANSWERED", secondsSince(start));
    failed = failed || !ok;
  };

  // --- Load
  ping("warm-up");
  for (int i = 0; i < 50; ++i) relay.enqueue(LoopbackRelay::requestJson("warm" + std::to_string(i), "read", {"a.txt"}));
  for (int i = 0; i < 50; ++i) relay.waitForReply("warm" + std::to_string(i), 60s);
  std::this_thread::sleep_for(4s);  // let the warm-up's threads end (kept ones linger 2 s) before the baseline
  ProcFigures before = figures(host.pid());
  auto loadStart = Clock::now();
  std::vector<std::string> ids;
  const int waits = 100;
  for (int i = 0; i < 1000; ++i) {
    std::string id = "L";  // appended: GCC 12 at -O3 warns falsely (-Wrestrict) on "L" + a temporary
    id += std::to_string(i);
    ids.push_back(id);
    // Waits of 30 s: the messages below may reach other replies as steers first.
    if (i < waits) relay.enqueue(LoopbackRelay::requestJson(id, "wait", {}, "", 45));
    else if (i % 3 == 0) relay.enqueue(LoopbackRelay::requestJson(id, "bash", {}, "echo " + id));
    else if (i % 3 == 1) relay.enqueue(LoopbackRelay::requestJson(id, "read", {"-force", "a.txt"}));
    else relay.enqueue(LoopbackRelay::requestJson(id, "ping"));
  }
  for (int i = 0; i < waits; ++i) relay.enqueue(LoopbackRelay::requestJson("in" + std::to_string(i), "input", {}, "m"));
  ProcFigures peak = before;
  for (const std::string& id : ids) {
    ProcFigures now = figures(host.pid());
    peak.threads = std::max(peak.threads, now.threads);
    peak.fds = std::max(peak.fds, now.fds);
    peak.rssKb = std::max(peak.rssKb, now.rssKb);
    if (!relay.waitForReply(id, 300s)) {
      std::printf("load: %s never answered\n", id.c_str());
      failed = true;
    }
  }
  double loadSeconds = secondsSince(loadStart);
  std::map<std::string, int> answers;
  for (const std::string& r : relay.replies()) {
    size_t at = r.find("\"id\":\"") + 6;
    answers[r.substr(at, r.find('"', at) - at)]++;
  }
  int twice = 0;
  for (const std::string& id : ids) twice += answers[id] > 1;
  ProcFigures after = figures(host.pid());
  for (auto until = Clock::now() + 30s; Clock::now() < until && after.threads > before.threads;) {
    std::this_thread::sleep_for(100ms);
    after = figures(host.pid());
  }
  std::printf("load: 1000 requests (incl. 100 waits of 30 s, 100 messages) answered in %.1f s; twice: %d\n",
              loadSeconds, twice);
  std::printf("  threads %d -> peak %d -> %d; descriptors %d -> peak %d -> %d; RSS %ld -> peak %ld -> %ld kB\n",
              before.threads, peak.threads, after.threads, before.fds, peak.fds, after.fds, before.rssKb, peak.rssKb,
              after.rssKb);
  failed = failed || twice > 0;

  // --- Faults
  for (int i = 0; i < 5; ++i) relay.scriptPoll(503);
  ping("5xx storm (5 x 503)");
  relay.setPollHold(60s);
  auto holdStart = Clock::now();
  relay.waitForCall([&](const RelayCall& c) { return c.route == "/v1/host/next" && c.at > holdStart + 1s; }, 90s);
  relay.setPollHold(3s);
  ping("poll held past 40 s");
  proxy.setMode(FaultProxy::Mode::kReset);
  std::this_thread::sleep_for(10s);
  proxy.setMode(FaultProxy::Mode::kPass);
  ping("10 s of reset connections");
  // A poll whose answer stalls: the host gives up at its 40 s limit and polls
  // again. (A request in a poll answer lost this way is lost for good: the
  // relay counts it delivered. So the ping goes out after the stall.)
  auto stallAt = Clock::now();
  proxy.setMode(FaultProxy::Mode::kStall);
  relay.waitForCall([&](const RelayCall& c) { return c.route == "/v1/host/next" && c.at > stallAt; }, 10s);
  proxy.setMode(FaultProxy::Mode::kPass);
  auto recovered = relay.waitForCall(
      [&](const RelayCall& c) { return c.route == "/v1/host/next" && c.at > stallAt + 35s; }, 120s);
  std::printf("%-44s polled again %.1f s after the stall began\n", "answer stalled mid-body",
              recovered ? std::chrono::duration<double>(recovered->at - stallAt).count() : -1.0);
  ping("after the stall");
  relay.enqueue("{not json");
  relay.enqueue("[1,2,3]");
  relay.enqueue(std::string(1 << 20, '{'));
  ping("malformed request bodies");
  std::string huge(64 << 20, 'x');
  relay.enqueue(LoopbackRelay::requestJson("huge", "write", {"huge.txt"}, huge));
  bool hugeOk = relay.waitForReply("huge", 120s).has_value();
  std::printf("%-44s %s\n", "a 64 MiB write request", hugeOk ? "answered" : "NOT ANSWERED");
  failed = failed || !hugeOk;

  relay.setDown(true);
  std::this_thread::sleep_for(std::chrono::seconds(outage / 2));
  host.writeStdin("typed during the outage\n");
  std::this_thread::sleep_for(std::chrono::seconds(outage - outage / 2));
  relay.setDown(false);
  auto upAt = Clock::now();
  auto reconnects = [](const std::string& out) {
    size_t n = 0;
    for (size_t at = out.find("Reconnected"); at != std::string::npos; at = out.find("Reconnected", at + 1)) ++n;
    return n;
  };
  size_t seen = reconnects(host.stdoutText());
  host.waitFor([&](const std::string& out, const std::string&) { return reconnects(out) > seen; }, 60s);
  std::printf("outage of %d s: reconnected %.1f s after the relay came back (backoff at most 30 s)\n", outage,
              secondsSince(upAt));
  relay.enqueue(LoopbackRelay::requestJson("after", "wait"));
  std::optional<std::string> typed = relay.waitForReply("after", 30s);
  bool kept = typed && typed->find("typed during the outage") != std::string::npos;
  std::printf("%-44s %s\n", "message typed during the outage", kept ? "delivered" : "LOST");
  failed = failed || !kept;
  std::printf("proxy faults injected: %d connections; host still running: %s\n", proxy.faulted(),
              host.exited() ? "NO" : "yes");
  failed = failed || host.exited();
  return failed ? 1 : 0;
}
