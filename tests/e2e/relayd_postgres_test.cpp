// Two qel-relayd processes on one PostgreSQL database behind haproxy (round
// robin, no stickiness), with the real qel-host and the real qel on top: every
// command works through them, and when one relay is killed in the middle of a
// long command the host and the agent carry on through the other, nothing
// lost and nothing run twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "eventually.h"
#include "haproxy_process.h"
#include "host_process.h"
#include "postgres_server.h"
#include "relayd_process.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// Substring test used by every assertion on captured output; an empty part always matches, because
// find of an empty string returns 0.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test starts from a paired session: a fresh database, two relays on it, haproxy over both, a
// running host, and an agent that has already joined. The relays must start before haproxy, which
// needs their ports, and both must be reachable before the host registers.
class RelaysOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    PostgresServer* pg = PostgresServer::shared();
    // Tests are skipped rather than failed when no PostgreSQL server or haproxy is available; the
    // reason comes from PostgresServer itself.
    if (!pg) GTEST_SKIP() << PostgresServer::whyNot();
    if (!HaproxyProcess::installed()) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
    // A database of its own for each test, so the audit trail and sessions of one test never show
    // up in another; an empty name means creation failed and the server log explains why.
    std::string db = pg->newDatabase();
    ASSERT_FALSE(db.empty()) << pg->log();
    // The password is kept only so the tests can check that it never appears in relay output, in
    // error messages or on a process command line.
    password_ = pg->password();
    dbUrl_ = pg->url(db);
    // Both relays get the same arguments, and therefore the same database URL, which is what lets
    // either relay serve a session the other one registered.
    std::vector<std::string> args{"-db", dbUrl_, "-allow-unsigned"};
    home_.makeDir("relay", 0700);
    for (auto& relay : relays_) {
      // Both relays share the one relay directory; an empty URL means that relay did not come up,
      // and its output is attached.
      relay = std::make_unique<RelaydProcess>(home_.path("relay"), args);
      ASSERT_FALSE(relay->url().empty()) << relay->output();
    }
    // Backends are listed in relay order, so relays_[0] and relays_[1] line up with haproxy's two
    // servers.
    lb_ = std::make_unique<HaproxyProcess>(std::vector<int>{relays_[0]->port(), relays_[1]->port()});
    ASSERT_TRUE(lb_->started()) << lb_->log();
    // Both backends pass their checks before the host comes.
    ASSERT_TRUE(eventually([&] { return reachable(); })) << lb_->log();

    home_.makeDir("work");
    home_.makeDir("agent");
    host_ = std::make_unique<HostProcess>(std::vector<std::string>{"-relay", lb_->url()},
                                          HostOptions{.home = home_.path(), .cwd = home_.path("work")});
    // The join line is looked up only after the web console line has appeared, so it must be
    // printed before that line; if it is missing, the assertion below fails.
    ASSERT_TRUE(host_->waitForStdout("web console:", 20s)) << host_->stdoutText() << host_->stderrText();
    std::string out = host_->stdoutText();
    std::string marker = "qel join " + lb_->url() + " ";
    size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    code_ = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
    // The agent joins once here, so each test can call qel right away from the agent directory.
    HostRun joined = qel({"join", lb_->url(), code_});
    ASSERT_EQ(joined.exitCode, 0) << joined.out << joined.err;
  }

  // Two health checks in a row through the balancer: both relays answer.
  bool reachable() {
    // Any failed curl ends the check at once with false; curl's -f turns an HTTP error status into
    // a non-zero exit.
    for (int i = 0; i < 2; ++i)
      if (runHost({"-s", "-f", "-o", "/dev/null", lb_->url() + "/healthz"},
                  HostOptions{.home = home_.path(), .binary = "/usr/bin/curl"})
              .exitCode != 0)
        return false;
    return true;
  }

  // Runs the agent command to completion from the agent directory, where the join in SetUp left
  // its state, with a 90-second bound and optional stdin.
  HostRun qel(std::vector<std::string> args, std::string stdinText = "") {
    return runHost(std::move(args),
                   HostOptions{.home = home_.path(), .cwd = home_.path("agent"), .binary = QEL_AGENT_BINARY,
                               .stdinText = std::move(stdinText)},
                   90s);
  }
  // Starts the agent command without waiting, for commands that must still be running while the
  // test acts on the host or the relays.
  std::unique_ptr<HostProcess> startQel(std::vector<std::string> args) {
    return std::make_unique<HostProcess>(
        std::move(args), HostOptions{.home = home_.path(), .cwd = home_.path("agent"), .binary = QEL_AGENT_BINARY});
  }

  TempHome home_;
  std::string password_;
  std::string dbUrl_;
  std::string code_;  // the host's pairing code
  // Exactly two relays; reachable, the balancer's port list and the kill test all assume this
  // count.
  std::unique_ptr<RelaydProcess> relays_[2];
  std::unique_ptr<HaproxyProcess> lb_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(RelaysOnPostgres, EveryCommandWorksThroughTheBalancer) {
  // Round robin: consecutive calls of one command land on both relays.
  for (int i = 0; i < 4; ++i) {
    HostRun run = qel({"ping"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "pong\n");
  }
  // The script arrives on stdin: its exit status 3 comes back as qel's exit code, and stdout and
  // stderr come back together in order on qel's stdout.
  HostRun run = qel({"bash"}, "echo out; echo err >&2; exit 3");
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_EQ(run.out, "out\nerr\n");
  run = qel({"write", "notes/a.txt"}, "one\ntwo\n");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(home_.read("work/notes/a.txt"), "one\ntwo\n");
  // The edit replaces the OLD block's text "two" with the NEW block's "TWO", leaving line one
  // alone.
  run = qel({"edit", "notes/a.txt"}, "<<<<<<< OLD\ntwo\n=======\nTWO\n>>>>>>> NEW\n");
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  run = qel({"read", "notes/a.txt"});
  // read numbers its lines in a six-wide field followed by a tab, so the edited second line reads
  // "     2\tTWO".
  EXPECT_TRUE(contains(run.out, "     2\tTWO")) << run.out;
  run = qel({"bash", "-bg", "echo from-the-job"});
  EXPECT_TRUE(contains(run.out, "started pid ")) << run.out;
  // bg-wait waits up to 20 seconds for the background job and then reports its exit status
  // followed by its output.
  run = qel({"bg-wait", "-timeout", "20"});
  EXPECT_TRUE(contains(run.out, "exited 0\nfrom-the-job")) << run.out;

  // The user's typed line answers the agent's wait, whichever relay holds what.
  auto wait = startQel({"wait", "ready?"});
  ASSERT_TRUE(host_->waitForStdout("ready?", 20s)) << host_->stdoutText();
  host_->writeStdin("yes, go\n");
  ASSERT_EQ(wait->waitExit(30s), 0) << wait->stderrText();
  EXPECT_TRUE(contains(wait->stdoutText(), "yes, go")) << wait->stdoutText();

  for (auto& relay : relays_) {
    EXPECT_FALSE(contains(relay->output(), password_)) << "the database password shows:\n" << relay->output();
    // Any local user reads a process's command line.
    std::ifstream cmdline("/proc/" + std::to_string(relay->pid()) + "/cmdline");
    // /proc cmdline holds the arguments separated by NUL bytes; the non-empty check shows the file
    // was actually read, so a missing password proves something.
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(args.empty());
    EXPECT_FALSE(contains(args, password_)) << "the process list shows the database password";
  }
}

TEST_F(RelaysOnPostgres, TheOperatorReadsTheAuditTrailFromTheDatabase) {
  // Runs qel-relayd itself as an offline tool against the database, with no relay process
  // involved.
  auto audit = [&](std::vector<std::string> args) {
    return runHost(std::move(args), HostOptions{.home = home_.path(), .binary = QEL_RELAYD_BINARY}, 30s);
  };
  HostRun run = audit({"-audit", code_, "-db", dbUrl_});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "  register  ")) << run.out;
  EXPECT_TRUE(contains(run.out, "  join  ")) << run.out;
  // Registration is recorded before the join, so it must come first in the listing.
  EXPECT_LT(run.out.find("  register  "), run.out.find("  join  ")) << run.out;

  std::string wrongPassword = dbUrl_;
  // Only the password inside the URL is swapped; host, port and database stay valid, so only
  // authentication can fail.
  wrongPassword.replace(wrongPassword.find(password_), password_.size(), "not-the-password");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-audit", "ZZZZZZZZZZ", "-db", dbUrl_}, "no session with the pairing code ZZZZZZZZZZ in postgresql://"},
      {{"-audit", code_, "-db", wrongPassword}, "***"},
  };
  // Each refusal must exit 1 with nothing on stdout and a "qel-relayd: " message on stderr, and
  // neither the real nor the wrong password may be echoed; the "***" case expects the URL's
  // password to be masked.
  for (const Case& c : cases) {
    HostRun refused = audit(c.args);
    EXPECT_EQ(refused.exitCode, 1) << c.message;
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(contains(refused.err, "qel-relayd: ")) << refused.err;
    EXPECT_TRUE(contains(refused.err, c.message)) << refused.err;
    EXPECT_FALSE(contains(refused.err, password_)) << refused.err;
    EXPECT_FALSE(contains(refused.err, "not-the-password")) << refused.err;
  }
}

TEST_F(RelaysOnPostgres, KillingOneRelayMidCommandLosesNothingAndRunsNothingTwice) {
  // Each relay is killed in turn; the loop restarts the victim before the next round so that two
  // relays are up again.
  for (int victim = 0; victim < 2; ++victim) {
    SCOPED_TRACE("killed relay " + std::to_string(victim));
    std::string started = "started" + std::to_string(victim), go = "go" + std::to_string(victim);
    // The script records one line per execution in its runs file, marks that it has started, then
    // spins until the go file exists, which keeps the command in flight while its relay dies.
    auto run = startQel({"-v", "bash", "echo ran >> runs" + std::to_string(victim) + "; touch " + started +
                                     "; while [ ! -e " + go + " ]; do sleep 0.05; done; echo output-once"});
    // The started file in the host's work directory proves the host received and is running the
    // command before the kill.
    ASSERT_TRUE(eventually([&] { return home_.exists("work/" + started); })) << run->stderrText();
    ASSERT_TRUE(relays_[victim]->stop(SIGKILL).has_value());
    // Only after the kill may the command finish, so its output has to travel back through the
    // surviving relay.
    ASSERT_TRUE(home_.write("work/" + go, ""));

    ASSERT_EQ(run->waitExit(60s), 0) << run->stderrText() << host_->stdoutText() << host_->stderrText() << lb_->log() << relays_[0]->output() << relays_[1]->output();
    EXPECT_EQ(run->stdoutText(), "output-once\n");
    // Exactly one "ran" line: a redelivered request would have appended a second line.
    EXPECT_EQ(home_.read("work/runs" + std::to_string(victim)), "ran\n") << "the command ran once";
    HostRun after = qel({"ping"});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out, "pong\n");
    // The host must survive the kill by itself rather than exit.
    EXPECT_FALSE(host_->exited()) << host_->stdoutText() << host_->stderrText();
    // Back on the same port and database, for the other relay's turn.
    ASSERT_TRUE(relays_[victim]->start()) << relays_[victim]->output();
    ASSERT_TRUE(eventually([&] { return reachable(); })) << lb_->log();
  }
  // Checked once after both rounds, so neither kill made the host give up on its relay.
  EXPECT_FALSE(contains(host_->stderrText(), "given up")) << host_->stderrText();
}

}  // namespace
}  // namespace qel::testing
