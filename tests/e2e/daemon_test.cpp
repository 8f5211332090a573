// The machine's agent as the web console meets it: a daemon under the loopback
// relay that browses folders and starts and wakes sessions as processes of
// their own. Every session it starts is ended by "bye" to its code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "host_process.h"
#include "loopback_relay.h"
#include "session_children.h"
#include "sys/files.h"
#include "sys/text.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

// True when `s` ends with `suffix`. The size test comes first so the subtraction cannot wrap: for
// `s` "ab" and `suffix` "abc" it returns false before compare runs.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

using namespace std::chrono_literals;
using nlohmann::json;

// Runs a daemon under a loopback relay for each test. startDaemon must run first: it fills `host_`
// and `daemonCode_`, which op() and start() use. start() records each session's code in
// `started_`, and TearDown ends those sessions.
class Daemon : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test that never started the daemon leaves `host_` null and has nothing to end.
    if (!host_) return;
    for (const std::string& code : started_) bye(code);
    // Waits up to 10s after the byes. A session still running is reported as a failure, and
    // killHostsOfRelay runs whatever the outcome.
    EXPECT_TRUE(hostsOfRelayEnd(relay_.baseUrl(), host_->pid(), 10s)) << "a session outlived its bye";
    killHostsOfRelay(relay_.baseUrl(), host_->pid());
  }

  // `binary` lets a test run a copy of the program from another path. In `env`, each variable maps
  // to an optional value.
  void startDaemon(std::vector<std::string> extra = {}, std::map<std::string, std::optional<std::string>> env = {},
                   std::string binary = QEL_HOST_BINARY) {
    // The daemon's working directory. Relative paths in ops resolve against it, so "sub" means
    // proj/sub.
    home_.makeDir("proj");
    std::vector<std::string> args{"-relay", relay_.baseUrl(), "-daemon"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Adds a key only when the test gave none, because a daemon without an account key exits with
    // code 2.
    if (std::find(args.begin(), args.end(), "-key") == args.end()) args.insert(args.end(), {"-key", "acct-key"});
    host_ = std::make_unique<HostProcess>(
        args, HostOptions{.home = home_.path(), .cwd = home_.path("proj"), .env = env, .binary = binary});
    ASSERT_TRUE(host_->waitForStdout("is online", 10s)) << host_->stdoutText() << host_->stderrText();
    // The daemon's own session is the one named "_daemon". Its code is where op() enqueues
    // requests.
    for (const RelaySession& s : relay_.sessions())
      if (s.name == "_daemon") daemonCode_ = s.code;
    ASSERT_FALSE(daemonCode_.empty());
  }

  // One operation from the web console: {output, exit code}.
  std::pair<std::string, int> op(const std::string& name, std::vector<std::string> args = {}) {
    // Ids run r1, r2, … for each fixture, so each reply matches exactly one request.
    std::string id = concat({"r", std::to_string(++ids_)});
    relay_.enqueue(LoopbackRelay::requestJson(id, name, std::move(args)), daemonCode_);
    std::optional<std::string> reply = relay_.waitForReply(id, 30s);
    EXPECT_TRUE(reply) << name << "\n" << host_->stdoutText();
    // On a timeout the failure is already recorded. {"", -1} lets the caller's comparisons fail
    // instead of parsing nothing.
    if (!reply) return {"", -1};
    json r = json::parse(*reply);
    return {r["output"], r["exit_code"]};
  }

  // Starts a session and remembers its code, to end it at teardown.
  json start(std::vector<std::string> args) {
    auto [out, code] = op("start", std::move(args));
    EXPECT_EQ(code, 0) << out;
    // A failed start returns null JSON and records no code, so teardown says bye to nothing.
    if (code != 0) return json();
    json result = json::parse(out);
    started_.push_back(result["code"]);
    return result;
  }

  void bye(const std::string& code) {
    std::string id = "bye-" + code;
    // A bye is sent to the session's own code, not to the daemon's. The reply is not checked here;
    // TearDown's process check shows whether it worked.
    relay_.enqueue(LoopbackRelay::requestJson(id, "bye"), code);
    relay_.waitForReply(id, 10s);
  }

  std::optional<RelayCall> registration(const std::string& name) {
    return relay_.waitForCall(
        [&](const RelayCall& c) {
          // Picks the register call whose JSON body carries this session name, among all calls the
          // relay saw.
          return c.route == "/v1/host/register" && json::parse(c.body, nullptr, false).value("name", "") == name;
        },
        10s);
  }

  TempHome home_;
  LoopbackRelay relay_;
  std::unique_ptr<HostProcess> host_;
  std::string daemonCode_;
  std::vector<std::string> started_;
  int ids_ = 0;
};

TEST(DaemonStart, WithoutAnAccountKeyEndsWithCodeTwo) {
  TempHome home;
  struct Case {
    std::string flag;
    std::string text;
  };
  const Case cases[] = {
      {"-daemon", "[qel-host] -daemon needs your account key: qel-host -daemon -key <key from the web console>\n"},
      {"-app", "[qel-host] -app needs your account key: qel-host -app -key <key from the console>\n"},
  };
  for (const Case& c : cases) {
    // Both flags must stop with code 2 and the exact message, word for word.
    HostRun run = runHost({"-relay", "http://127.0.0.1:9/ack/qel", c.flag}, {.home = home.path()});
    EXPECT_EQ(run.exitCode, 2) << c.flag;
    EXPECT_EQ(run.out, c.text);
  }
}

TEST_F(Daemon, RegistersAsTheMachineAndAnswersPingLsAndBadInput) {
  startDaemon();
  std::optional<RelayCall> reg = registration("_daemon");
  ASSERT_TRUE(reg);
  // The daemon registers as kind "machine", and it prints no pairing prompt for an agent.
  EXPECT_EQ(json::parse(reg->body)["kind"], "machine");
  EXPECT_EQ(host_->stdoutText().find("Send this to the agent"), std::string::npos);
  // Its output goes to a pipe, as to a service's journal: the one-time console link stays off it.
  EXPECT_NE(host_->stdoutText().find("web console: shown on a terminal only"), std::string::npos) << host_->stdoutText();
  EXPECT_EQ(host_->stdoutText().find("/s/"), std::string::npos) << host_->stdoutText();

  // Unknown ops exit with 2, the same code the wake usage errors give below. Ops that fail on a
  // bad path exit with 1.
  EXPECT_EQ(op("ping"), std::make_pair(std::string("pong"), 0));
  EXPECT_EQ(op("foo"), std::make_pair(std::string("unknown op foo"), 2));
  home_.write("proj/sub/a.txt", "x");
  auto [listing, code] = op("ls", {"sub"});
  ASSERT_EQ(code, 0) << listing;
  json l = json::parse(listing);
  EXPECT_EQ(l["path"], home_.path("proj/sub"));
  EXPECT_EQ(l["entries"][0]["name"], "a.txt");
  // With no argument, ls lists the home folder, not proj. An ls of a file exits with 1.
  EXPECT_EQ(json::parse(op("ls").first)["path"], home_.path());
  EXPECT_EQ(op("ls", {"sub/a.txt"}).second, 1);

  EXPECT_EQ(op("start", {"sub/a.txt"}), std::make_pair("not a directory: " + home_.path("proj/sub/a.txt"), 1));
  EXPECT_EQ(op("start", {"gone"}), std::make_pair("not a directory: " + home_.path("proj/gone"), 1));
  EXPECT_EQ(op("wake", {"sub"}), std::make_pair(std::string("wake: dir and name needed"), 2));
  EXPECT_EQ(op("wake", {"sub", ""}), std::make_pair(std::string("wake: dir and name needed"), 2));
  // The part before the slash is dropped, so the daemon looks up a saved session called "nope".
  EXPECT_EQ(op("wake", {"sub", "team/nope"}),
            std::make_pair(std::string("this machine has no saved session nope (it was started by another user "
                                       "account or removed)"),
                           1));
}

TEST_F(Daemon, StartLaunchesASessionThatRegistersUnderTheNewKey) {
  // The key given with -key wins over an older one in the environment, in the child too.
  startDaemon({"-key", "new-key"}, {{"QEL_KEY", "old-key"}});
  // Arguments are dir, name and group. The empty dir means proj, the blank name gives
  // proj-default, and " team " is sent as group "team".
  json result = start({"", "  ", " team "});
  EXPECT_EQ(result["name"], "proj-default");
  std::optional<std::string> saved = home_.read(".qel-host/sessions/proj-default.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(result["code"], json::parse(*saved)["code"]);
  std::string join = result["join"];
  EXPECT_NE(join.find(relay_.baseUrl() + "/join/" + std::string(result["code"])), std::string::npos);
  // The dumped object begins with its code key.
  EXPECT_EQ(std::string(result.dump()).substr(0, 8), R"({"code":)");

  std::optional<RelayCall> reg = registration("proj-default");
  ASSERT_TRUE(reg);
  // The -key value reaches the child's registration header even though the environment sets
  // QEL_KEY to old-key.
  EXPECT_EQ(reg->header("X-QEL-Key"), "new-key");
  EXPECT_EQ(json::parse(reg->body)["group"], "team");
  EXPECT_EQ(json::parse(reg->body)["kind"], "session");
  EXPECT_EQ(home_.mode(".qel-host/logs"), 0700u);
  EXPECT_EQ(home_.mode(".qel-host/logs/session-proj-default.log"), 0600u);

  // Without a name the next free one; a taken name starts nothing; "-x" is a name.
  EXPECT_EQ(start({home_.path("proj")})["name"], "proj-2");
  EXPECT_EQ(op("start", {"", "proj-default"}),
            std::make_pair(std::string("a session named proj-default already exists on this machine; pick another "
                                       "name"),
                           1));
  EXPECT_EQ(start({"", "-x"})["name"], "proj--x");
}

TEST_F(Daemon, OneNameStartedTwiceAtOnceLaunchesOnce) {
  startDaemon();
  // Two starts of the same name are enqueued back to back, so the daemon handles them
  // concurrently.
  relay_.enqueue(LoopbackRelay::requestJson("a", "start", {"", "twin"}), daemonCode_);
  relay_.enqueue(LoopbackRelay::requestJson("b", "start", {"", "twin"}), daemonCode_);
  std::optional<std::string> a = relay_.waitForReply("a", 30s), b = relay_.waitForReply("b", 30s);
  ASSERT_TRUE(a && b);
  json ra = json::parse(*a), rb = json::parse(*b);
  // Whichever reply exited with 0 is the winner. The ASSERT then checks that one of them did.
  json& won = ra["exit_code"] == 0 ? ra : rb;
  json& lost = ra["exit_code"] == 0 ? rb : ra;
  ASSERT_EQ(won["exit_code"], 0) << *a << *b;
  started_.push_back(json::parse(std::string(won["output"]))["code"]);
  EXPECT_EQ(lost["exit_code"], 1);
  EXPECT_EQ(lost["output"], "a session named proj-twin already exists on this machine; pick another name");
  size_t registrations = 0;
  // Each bool adds 0 or 1, so this counts relay sessions named proj-twin. It must be exactly one.
  for (const RelaySession& s : relay_.sessions()) registrations += s.name == "proj-twin";
  EXPECT_EQ(registrations, 1u);
}

TEST_F(Daemon, AChildWhoseRegistrationIsRefusedFailsTheStartWithItsLog) {
  startDaemon();
  // The relay answers the child's registration with 403, and the start reports the child's own log
  // line.
  relay_.scriptRegister(403, "no more sessions on this plan");
  auto [out, code] = op("start", {"", "refused"});
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out,
            "the session did not start: [qel-host] the relay refused a new session: no more sessions on this "
            "plan");
}

TEST_F(Daemon, WakeResumesASavedSessionWithoutWaiting) {
  startDaemon();
  // The relay knows KW1 with host token tok-wake, so the woken child's resume call is accepted.
  relay_.addSession("KW1", "tok-wake");
  home_.write(
      ".qel-host/sessions/proj-old.json",
      json{{"relay", relay_.baseUrl()}, {"code", "KW1"}, {"host_token", "tok-wake"}, {"dir", home_.path("proj")}}
          .dump(),
      0600);
  EXPECT_EQ(op("wake", {home_.path("proj"), "team/proj-old"}), std::make_pair(std::string("started"), 0));
  started_.push_back("KW1");
  std::optional<RelayCall> resumed = relay_.waitForCall(
      [](const RelayCall& c) { return c.route == "/v1/host/resume" && c.token() == "tok-wake"; }, 10s);
  EXPECT_TRUE(resumed);
  // Empty group and mode, each its own argument, and no self-update.
  const std::string tail("-name\0proj-old\0-group\0\0-headless\0-mode\0\0-no-update\0", 51);
  bool seen = false;
  for (pid_t pid : hostsOfRelay(relay_.baseUrl())) seen = seen || endsWith(commandLine(pid), tail);
  EXPECT_TRUE(seen);

  // The relative "gone" resolves under proj, and the wake fails with 1.
  EXPECT_EQ(op("wake", {"gone", "proj-old"}),
            std::make_pair("the session directory is gone: " + home_.path("proj/gone"), 1));
}

// The logs folder loosened while the daemon runs: the child's log is not
// written there, and the start says why.
TEST_F(Daemon, AStartRefusesALogsFolderOthersMayWrite) {
  startDaemon();
  ASSERT_TRUE(home_.makeDir(".qel-host/logs"));
  // The logs folder is loosened after the daemon is already running, so the check must happen at
  // start time.
  ASSERT_EQ(::chmod(home_.path(".qel-host/logs").c_str(), 0777), 0);
  EXPECT_EQ(op("start", {"", "loose"}),
            std::make_pair(home_.path(".qel-host/logs") +
                               " is writable by other users, so it is not safe for private files; make it yours "
                               "alone with: chmod go-w " +
                               home_.path(".qel-host/logs"),
                           1));
  EXPECT_FALSE(home_.exists(".qel-host/logs/session-proj-loose.log"));
  // No child was launched, so the relay sees only the daemon's process.
  EXPECT_TRUE(hostsOfRelay(relay_.baseUrl()).size() == 1u);  // the daemon alone
}

// A program file replaced under a running daemon (a session's update, a
// reinstall) leaves the old one deleted; sessions still start and wake, from
// the path the daemon was started with.
TEST_F(Daemon, StartsAndWakesSessionsAfterItsProgramFileWasReplaced) {
  Result<std::string> program = readFile(QEL_HOST_BINARY);
  ASSERT_TRUE(program.ok());
  ASSERT_TRUE(home_.write("bin/qel-host", *program, 0755));
  startDaemon({}, {}, home_.path("bin/qel-host"));
  ASSERT_TRUE(home_.write("bin/qel-host.next", *program, 0755));
  // Rename puts a new file at the path. The running daemon's original file is left unlinked, and
  // new sessions start from the same path.
  ASSERT_EQ(::rename(home_.path("bin/qel-host.next").c_str(), home_.path("bin/qel-host").c_str()), 0);

  json result = start({"", "after"});
  EXPECT_EQ(result["name"], "proj-after");
  relay_.addSession("KW2", "tok-wake2");
  home_.write(
      ".qel-host/sessions/proj-woken.json",
      json{{"relay", relay_.baseUrl()}, {"code", "KW2"}, {"host_token", "tok-wake2"}, {"dir", home_.path("proj")}}
          .dump(),
      0600);
  EXPECT_EQ(op("wake", {home_.path("proj"), "proj-woken"}), std::make_pair(std::string("started"), 0));
  started_.push_back("KW2");
  EXPECT_TRUE(relay_.waitForCall(
      [](const RelayCall& c) { return c.route == "/v1/host/resume" && c.token() == "tok-wake2"; }, 10s));
}

}  // namespace
}  // namespace qel::testing
