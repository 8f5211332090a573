// qel-host -check against the loopback relay: the relay, the latest version and
// the account key, each one line, and the exit code.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "host_process.h"
#include "loopback_relay.h"
#include "support/release.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// Each expected result line starts with one of these marks: a green tick or a red cross in ANSI
// color, then a space.
const std::string kOk = "\033[32m✓\033[0m ";
const std::string kBad = "\033[31m✗\033[0m ";

// The milliseconds vary from run to run.
std::string withoutMillis(const std::string& out) {
  // Only the timing is masked, so "(HTTP 200, 37 ms)" becomes "(HTTP 200, N ms)" and the status
  // code is still compared exactly.
  return std::regex_replace(out, std::regex(R"(, \d+ ms\))"), ", N ms)");
}

// One -check run: binary picks the host build, script sets up the relay before the run, lines and
// exit are the expected output and code, and key is passed as QEL_KEY.
struct Case {
  std::string name;
  std::string binary = QEL_HOST_BINARY;
  std::function<void(LoopbackRelay&)> script;
  std::vector<std::string> lines = {};  // after the header
  int exit;
  std::string key = "K-1";
};

TEST(Check, ReportsEachTestAndFailsOnAnyCross) {
  const std::string relayUp = kOk + "relay reachable (HTTP 200, N ms)";
  const std::string accepted = kOk + "account key accepted: ann@example.com";
  // In the HTML case the relay sends 6 bytes of "<html>" plus 1<<20 'x', and the expected line
  // keeps 6 + 4090 = 4096 bytes of it.
  const std::vector<Case> cases = {
      {.name = "all passed",
       .script = [](LoopbackRelay& r) { r.setVersionJson(R"({"version":"99.0.0"})"); },
       .lines = {relayUp, kOk + "latest qel-host version: 99.0.0 (yours: dev)", accepted},
       .exit = 0},
      {.name = "no manifest version: no line",
       .script = [](LoopbackRelay& r) { r.setVersionJson(R"({"sha256":{}})"); },
       .lines = {relayUp, accepted},
       .exit = 0},
      {.name = "1.9.0 against 1.10.0 is stale",
       .binary = QEL_HOST_190_BINARY,
       .script = [](LoopbackRelay& r) { r.setVersionJson(R"({"version":"1.10.0"})"); },
       .lines = {relayUp, kBad + "latest qel-host version: 1.10.0 (yours: 1.9.0)", accepted},
       .exit = 1},
      {.name = "1.9.0 against v1.9 is current",
       .binary = QEL_HOST_190_BINARY,
       .script = [](LoopbackRelay& r) { r.setVersionJson(R"({"version":"v1.9"})"); },
       .lines = {relayUp, kOk + "latest qel-host version: v1.9 (yours: 1.9.0)", accepted},
       .exit = 0},
      {.name = "1.9.0 against 1.9.0-rc1 is current: a pre-release comes before its release",
       .binary = QEL_HOST_190_BINARY,
       .script = [](LoopbackRelay& r) { r.setVersionJson(R"({"version":"1.9.0-rc1"})"); },
       .lines = {relayUp, kOk + "latest qel-host version: 1.9.0-rc1 (yours: 1.9.0)", accepted},
       .exit = 0},
      {.name = "1.9.0 against 1.9.1-rc1 is stale",
       .binary = QEL_HOST_190_BINARY,
       .script = [](LoopbackRelay& r) { r.setVersionJson(R"({"version":"1.9.1-rc1"})"); },
       .lines = {relayUp, kBad + "latest qel-host version: 1.9.1-rc1 (yours: 1.9.0)", accepted},
       .exit = 1},
      {.name = "no key",
       .lines = {relayUp, kBad + "no account key: sessions will not appear in a web account (use -key <key from the "
                                 "web console>)"},
       .exit = 1,
       .key = ""},
      {.name = "key rejected",
       .lines = {relayUp, kBad + "account key rejected: invalid account key"},
       .exit = 1,
       .key = "K-wrong"},
      {.name = "200 without an account",
       .script = [](LoopbackRelay& r) { r.scriptAnswer("/v1/host/whoami", 200, " {\"account\":\"\"} \n"); },
       .lines = {relayUp, kBad + "account key rejected: {\"account\":\"\"}"},
       .exit = 1},
      {.name = "a megabyte of HTML: 4096 bytes shown",
       .script = [](LoopbackRelay& r) { r.scriptAnswer("/v1/host/whoami", 200, "<html>" + std::string(1 << 20, 'x')); },
       .lines = {relayUp, kBad + "account key rejected: <html>" + std::string(4090, 'x')},
       .exit = 1},
      {.name = "healthz 503: the check goes on",
       .script = [](LoopbackRelay& r) { r.scriptAnswer("/healthz", 503, "down"); },
       .lines = {kBad + "relay reachable (HTTP 503, N ms)", accepted},
       .exit = 1},
  };
  // SCOPED_TRACE tags any failure with the case name, because all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home and relay per case keep one case's scripted answers and accounts from reaching
    // the next.
    TempHome home;
    LoopbackRelay relay;
    relay.addAccount("K-1", "ann@example.com");
    if (c.script) c.script(relay);
    // The trailing "//" is passed to the host, but the expected header shows the bare base URL, so
    // the host must trim it.
    HostRun run = runHost({"-relay", relay.baseUrl() + "//", "-check"},
                          {.home = home.path(), .env = {{"QEL_KEY", c.key}}, .binary = c.binary});
    // The default build reports itself as "dev", while the older build reports "1.9.0".
    std::string version = c.binary == QEL_HOST_BINARY ? "dev" : "1.9.0";
    std::string want = "qel-host " + version + " · " + platformTag() + "\nrelay: " + relay.baseUrl() + "\n";
    for (const std::string& line : c.lines) want += line + "\n";
    EXPECT_EQ(withoutMillis(run.out), want);
    EXPECT_EQ(run.exitCode, c.exit);
    // The key travels alone: no device identity, no session.
    std::optional<RelayCall> whoami =
        relay.waitForCall([](const RelayCall& call) { return call.route == "/v1/host/whoami"; }, 0ms);
    if (whoami) {
      EXPECT_EQ(whoami->header("X-QEL-Key"), c.key);
      EXPECT_EQ(whoami->header("Authorization"), "");
      EXPECT_EQ(whoami->header("X-QEL-Device"), "");
    }
    // No case may open a session on the relay, whatever its result.
    EXPECT_TRUE(relay.sessions().empty());
  }
}

TEST(Check, ARelayThatIsDownEndsTheCheckAtOnce) {
  TempHome home;
  LoopbackRelay relay;
  std::string url = relay.baseUrl();
  // The URL is read before stopping, so the host is pointed at an address where nothing answers.
  relay.stop();
  HostRun run = runHost({"-relay", url, "-check"}, {.home = home.path(), .env = {{"QEL_KEY", "K-1"}}});
  EXPECT_EQ(run.exitCode, 1);
  std::string header = "qel-host dev · " + platformTag() + "\nrelay: " + url + "\n";
  // Only the prefix is compared, because the connection error text after "/healthz: " can vary.
  ASSERT_TRUE(run.out.starts_with(header + kBad + "cannot reach the relay: GET " + url + "/healthz: ")) << run.out;
  // Three newlines means the two header lines plus the one error line, so no later check was
  // printed.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3);
}

}  // namespace
}  // namespace qel::testing
