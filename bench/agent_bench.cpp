// Requests of the agent through the whole system, qel -> qel-relayd -> qel-host
// -> back, beside the host-only floor measured in the same run: the same host
// program answering pings that the loopback relay queues directly (ping_bench's
// setup). Each sequentially and with 200 in flight; the agent side both as the
// `qel` command (one process per request, as an agent runs it) and as its
// library inside this process (the relay path without the process start).
//
//   build/bench/agent_bench [sequential-requests]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_calls.h"
#include "agent/config.h"
#include "agent/request_run.h"
#include "agent_flow.h"
#include "host_process.h"
#include "loopback_relay.h"
#include "sys/http_client.h"
#include "temp_home.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qel::testing::LoopbackRelay;

constexpr int kInFlight = 200;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The floor: qel-host answering pings queued straight into the loopback relay.
class HostFloor {
 public:
  explicit HostFloor(const std::string& home)
      : host_({"-relay", relay_.baseUrl(), "-headless"}, {.home = home}) {
    relay_.setObserver([this](const qel::testing::RelayCall& call) {
      if (call.route != "/v1/host/reply") return;
      std::lock_guard lock(mu_);
      ++replies_;
      arrived_.notify_all();
    });
  }
  bool ready() { return relay_.waitForCalls("/v1/host/next", 1, 10s); }

  // `n` pings, `inFlight` queued at a time; the mean time per request.
  double run(int n, int inFlight) {
    auto start = Clock::now();
    for (int done = 0; done < n; done += inFlight) {
      int batch = std::min(inFlight, n - done);
      for (int i = 0; i < batch; ++i) relay_.enqueue(LoopbackRelay::requestJson(std::to_string(sent_++), "ping"));
      std::unique_lock lock(mu_);
      if (!arrived_.wait_for(lock, 30s, [&] { return replies_ == sent_; })) std::fprintf(stderr, "floor: no reply\n");
    }
    return micros(Clock::now() - start) / n;
  }

 private:
  LoopbackRelay relay_;
  qel::testing::HostProcess host_;
  std::mutex mu_;
  std::condition_variable arrived_;
  int replies_ = 0;
  int sent_ = 0;
};

// `qel <command>` as processes in the agent's folder, `inFlight` started at a time.
double qelProcesses(const std::string& qel, const char* command, int n, int inFlight) {
  char* argv[] = {const_cast<char*>(qel.c_str()), const_cast<char*>(command), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto start = Clock::now();
  for (int done = 0; done < n; done += inFlight) {
    std::vector<pid_t> pids;
    for (int i = 0; i < std::min(inFlight, n - done); ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, qel.c_str(), &actions, nullptr, argv, environ) == 0) pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "qel %s failed\n", command);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return micros(Clock::now() - start) / n;
}

// The same requests through the agent's library: submit, then wait for the reply.
double qelLibrary(const qel::agent::AgentCalls& calls, int n, int inFlight) {
  qel::Request ping;
  ping.op = "ping";
  auto one = [&] {
    auto deadline = Clock::now() + 60s;
    qel::Result<std::string> id = qel::agent::submitUntil(calls, ping, deadline);
    if (!id.ok()) return std::fprintf(stderr, "submit: %s\n", id.status().message().c_str()), void();
    if (!qel::agent::awaitReplyUntil(calls, *id, deadline, false).reply) std::fprintf(stderr, "no reply\n");
  };
  auto start = Clock::now();
  for (int done = 0; done < n; done += inFlight) {
    std::vector<std::thread> threads;
    for (int i = 0; i < std::min(inFlight, n - done); ++i) threads.emplace_back(one);
    for (auto& t : threads) t.join();
  }
  return micros(Clock::now() - start) / n;
}

void row(const char* what, double perRequest, double floor) {
  std::printf("  %-34s %9.1f us  %6.2fx the floor\n", what, perRequest, perRequest / floor);
}

}  // namespace

int main(int argc, char** argv) {
  int sequential = argc > 1 ? std::atoi(argv[1]) : 300;
  std::printf("build type %s, %u cores (shared with other work when other builds run)\n", QEL_BUILD_TYPE,
              std::thread::hardware_concurrency());

  qel::testing::TempHome floorHome;
  HostFloor floor(floorHome.path());
  qel::testing::TempHome flowHome;
  qel::testing::AgentFlow flow(flowHome);
  if (!floor.ready() || !flow.start()) {
    std::fprintf(stderr, "could not start the programs\n");
    return 1;
  }
  if (chdir(flow.agentDir().c_str()) != 0) return 1;  // qel finds the pairing from here
  qel::Result<qel::agent::LocatedConfig> located = qel::agent::loadConfig(flow.agentDir());
  if (!located.ok()) return 1;
  qel::agent::AgentCalls calls(located->config.relay, located->config.token);

  // Warm every path up: connections, caches, the relay's database.
  floor.run(50, 1);
  qelLibrary(calls, 50, 1);
  qelProcesses(QEL_AGENT_BINARY, "ping", 20, 1);

  std::printf("sequential (%d requests):\n", sequential);
  double floorSeq = floor.run(sequential, 1);
  row("host floor (loopback relay)", floorSeq, floorSeq);
  row("qel library -> qel-relayd -> host", qelLibrary(calls, sequential, 1), floorSeq);
  row("qel ping processes", qelProcesses(QEL_AGENT_BINARY, "ping", sequential, 1), floorSeq);
  row("qel -version processes (start-up)", qelProcesses(QEL_AGENT_BINARY, "-version", sequential, 1), floorSeq);

  int burst = kInFlight * 3;
  std::printf("%d in flight (%d requests, per request of wall time):\n", kInFlight, burst);
  double floorBurst = floor.run(burst, kInFlight);
  row("host floor (loopback relay)", floorBurst, floorBurst);
  row("qel library -> qel-relayd -> host", qelLibrary(calls, burst, kInFlight), floorBurst);
  row("qel ping processes", qelProcesses(QEL_AGENT_BINARY, "ping", burst, kInFlight), floorBurst);
  return 0;
}
