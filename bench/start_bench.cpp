// Start-up of the programs, each against its reference measured in the same run:
// `qel -version`, `qel-host -version` and `qel-host -h` against /bin/true, and a
// `qel ping` round trip (qel -> qel-relayd -> qel-host and back) against the same
// two HTTP calls made by the curl command: the request posted, then its reply
// awaited. curl cannot carry the request id from one call to the next, so the
// reference is two curl processes with the id read in between.
//
// Rounds interleave the commands, so a busy machine slows all of them alike; each
// round gives a ratio, and the spread of the ratios is printed (min–max).
//
//   build-bench/bench/start_bench [rounds] [runs-per-round]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "agent_flow.h"
#include "measure.h"
#include "proto/agent_records.h"
#include "temp_home.h"
#include "version.h"

extern char** environ;

namespace {

using qel::bench::seconds;

// Runs argv to its end with standard input from /dev/null and standard error
// dropped; standard output is returned when `out` is given, else dropped.
bool run(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (out && pipe(pipeFds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (out) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    close(pipeFds[1]);
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = read(pipeFds[0], buf, sizeof buf)) > 0;) out->append(buf, n);
    close(pipeFds[0]);
  }
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Case {
  const char* name;
  std::function<bool()> work;
  int reference;  // index of the case it is measured against; itself for a reference
};

void report(const std::vector<Case>& cases, const std::vector<std::vector<double>>& perRound) {
  for (size_t c = 0; c < cases.size(); ++c) {
    std::vector<double> times, ratios;
    for (const auto& round : perRound) {
      times.push_back(round[c]);
      ratios.push_back(round[c] / round[cases[c].reference]);
    }
    std::sort(times.begin(), times.end());
    std::sort(ratios.begin(), ratios.end());
    std::printf("  %-26s %8.2f ms (median of rounds, %.2f-%.2f)", cases[c].name, times[times.size() / 2] * 1e3,
                times.front() * 1e3, times.back() * 1e3);
    if (cases[c].reference == static_cast<int>(c)) std::printf("   reference\n");
    else std::printf("   %.2fx %s (min-max %.2f-%.2fx)\n", ratios[ratios.size() / 2], cases[cases[c].reference].name,
                     ratios.front(), ratios.back());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  int runs = argc > 2 ? std::atoi(argv[2]) : 40;
  std::printf("build type %s, %u cores (shared with other work when other builds run); %d rounds of %d runs\n",
              QEL_BUILD_TYPE, std::thread::hardware_concurrency(), rounds, runs);

  qel::testing::TempHome home;
  qel::testing::AgentFlow flow(home);
  if (!flow.start()) return std::fprintf(stderr, "could not start the relay, the host and the agent\n"), 1;
  qel::Result<qel::agent::LocatedConfig> located = qel::agent::loadConfig(flow.agentDir());
  if (!located.ok() || chdir(flow.agentDir().c_str()) != 0) return 1;  // qel finds its pairing from here
  const std::string relay = located->config.relay, token = located->config.token;
  qel::Request ping;
  ping.op = "ping";
  const std::string body = qel::encodeAgentRequest(ping);

  const std::string qel = QEL_AGENT_BINARY, host = QEL_HOST_BINARY;
  auto curlPing = [&] {
    std::string answer;
    if (!run({"curl", "-sf", "-X", "POST", "-H", "Authorization: Bearer " + token, "-H",
              "Content-Type: application/json", "-H", std::string("X-QEL-Version: ") + qel::version(), "--data-binary",
              body, relay + "/v1/agent/request"},
             &answer))
      return false;
    qel::Result<std::string> id = qel::decodeSubmitAnswer(answer);
    std::string reply;
    return id.ok() && run({"curl", "-sf", "-H", "Authorization: Bearer " + token, "-H",
                           std::string("X-QEL-Version: ") + qel::version(), relay + "/v1/agent/reply/" + *id + "?wait=25"},
                          &reply) &&
           reply.find("pong") != std::string::npos;
  };
  std::vector<Case> cases = {
      {"/bin/true", [] { return run({"/bin/true"}); }, 0},
      {"qel -version", [&] { return run({qel, "-version"}); }, 0},
      {"qel-host -version", [&] { return run({host, "-version"}); }, 0},
      {"qel-host -h", [&] { return run({host, "-h"}); }, 0},
      {"curl: request + reply", curlPing, 4},
      {"qel ping", [&] { return run({qel, "ping"}); }, 4},
  };

  for (auto& c : cases)  // warm caches and connections; fail early on a broken setup
    if (!c.work()) return std::fprintf(stderr, "%s failed\n", c.name), 1;
  std::vector<std::vector<double>> perRound;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> means;
    for (auto& c : cases) {
      double total = 0;
      for (int i = 0; i < runs; ++i) total += seconds([&] { c.work(); });
      means.push_back(total / runs);
    }
    perRound.push_back(means);
  }
  report(cases, perRound);
  return 0;
}
