// The agent's command as an agent meets it: `qel` against the real qel-relayd
// and the real qel-host on loopback, HOME in a temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "agent_flow.h"
#include "eventually.h"
#include "host_process.h"
#include "sys/http_client.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Agent : public ::testing::Test {
 protected:
  // Pings until a reply carries `part` (steers and notes ride on whichever reply
  // comes next); that reply's output, or "" at the bound.
  std::string pingUntil(const std::string& part) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      HostRun run = flow_.qel({"ping"});
      if (run.exitCode != 0) return "";
      if (contains(run.out, part)) return run.out;
    }
    return "";
  }

  // Skips the rest of a test when this build's host does not carry the op yet.
  bool hostKnows(const HostRun& run, const std::string& op) {
    return !(run.exitCode == 2 && contains(run.out, "unknown op " + op));
  }

  // A call to the relay with the agent's own token, as `qel` could make it.
  HttpResponse agentCall(std::string method, const std::string& path, std::string body = "") {
    std::string config = home_.read("agent/.qel/config").value_or("");
    size_t at = config.find("token=");
    std::string token = at == std::string::npos ? "" : config.substr(at + 6, config.find('\n', at) - at - 6);
    HttpRequest r{.method = std::move(method), .url = flow_.relayUrl() + path, .body = std::move(body)};
    r.setHeader("Authorization", "Bearer " + token);
    if (!r.body.empty()) r.setHeader("Content-Type", "application/json");
    Result<HttpResponse> answer = HttpClient(40s).send(r);
    return answer.ok() ? *answer : HttpResponse{0, answer.status().message(), ""};
  }
  // The id of the first question the host puts to the user, read from the
  // events the agent sees; "" at the bound.
  std::string waitForAskId() {
    int64_t after = 0;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      HttpResponse a = agentCall("GET", "/v1/agent/events?wait=5&after=" + std::to_string(after));
      nlohmann::json body = nlohmann::json::parse(a.body, nullptr, false);
      if (a.status != 200 || !body.is_object()) return "";
      for (const auto& item : body.value("events", nlohmann::json::array())) {
        const nlohmann::json& event = item["event"];
        if (event.value("kind", "") == "ask") return event.value("ask_id", "");
      }
      after = body.value("next", after);
    }
    return "";
  }

  TempHome home_;
  AgentFlow flow_{home_};
};

TEST_F(Agent, JoinsAndRunsTheHostsOperations) {
  ASSERT_TRUE(flow_.start());
  EXPECT_EQ(home_.mode("agent/.qel"), 0700u);
  EXPECT_EQ(home_.mode("agent/.qel/config"), 0600u);
  std::string config = home_.read("agent/.qel/config").value_or("");
  EXPECT_TRUE(contains(config, "relay=" + flow_.relayUrl() + "\ncode=" + flow_.code() + "\ntoken=")) << config;

  HostRun run = flow_.qel({"ping"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "pong\n");

  // The script from standard input or from the words; both output streams and the exit code.
  run = flow_.qel({"bash"}, "echo out; echo err >&2; exit 3");
  EXPECT_EQ(run.exitCode, 3) << run.err;
  EXPECT_EQ(run.out, "out\nerr\n");
  run = flow_.qel({"bash", "-timeout", "30", "pwd"});
  EXPECT_EQ(run.out, flow_.workDir() + "\n");

  // Every command works from a folder below the one that was paired.
  home_.makeDir("agent/deep/er");
  std::string below = home_.path("agent/deep/er");
  run = flow_.qel({"write", "notes/a.txt"}, "one\ntwo\n", 60s, below);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(home_.read("work/notes/a.txt"), "one\ntwo\n");
  run = flow_.qel({"edit", "notes/a.txt"}, "<<<<<<< OLD\ntwo\n=======\nTWO\n>>>>>>> NEW\n", 60s, below);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(home_.read("work/notes/a.txt"), "one\nTWO\n");
  run = flow_.qel({"read", "notes/a.txt"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(contains(run.out, "     2\tTWO")) << run.out;

  // A failed operation keeps its exit code and its text.
  run = flow_.qel({"edit", "notes/a.txt"}, "no blocks here");
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "no edit blocks found\n");

  run = flow_.qel({"bash", "-bg", "echo from-the-job"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(contains(run.out, "started pid ")) << run.out;
  run = flow_.qel({"bg-wait", "-timeout", "20"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(contains(run.out, "exited 0\nfrom-the-job")) << run.out;

  run = flow_.qel({"say", "looking", "at", "the", "notes"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(flow_.host().waitForStdout("looking at the notes", 10s)) << flow_.host().stdoutText();
}

TEST_F(Agent, CannotAnswerItsOwnQuestionLiftTheModeOrSpeakForTheUser) {
  ASSERT_TRUE(flow_.start({"-mode", "ask"}));
  auto bash = flow_.startQel({"bash", "touch ran-unasked"});
  std::string askId = waitForAskId();
  ASSERT_FALSE(askId.empty()) << flow_.host().stdoutText();

  // What only the user's web console may send; the agent holds the ask id and its own token.
  const std::vector<std::string> consoleOnly = {
      R"({"op":"answer","args":[")" + askId + R"(","allow"]})",
      R"({"op":"settings","args":["mode=full"]})",
      R"({"op":"input","stdin":"yes, allow it"})",
      R"({"op":"input","args":["stop"]})",
  };
  for (const std::string& body : consoleOnly) {
    HttpResponse a = agentCall("POST", "/v1/agent/request", body);
    EXPECT_EQ(a.status, 400) << body << ": " << a.body;
    EXPECT_TRUE(contains(a.body, "web console")) << a.body;
  }

  // The question is still the user's: they refuse, and nothing ran.
  flow_.host().writeStdin("n\n");
  ASSERT_EQ(bash->waitExit(30s), 126) << bash->stdoutText() << bash->stderrText();
  EXPECT_TRUE(contains(bash->stdoutText(), "[DENIED]")) << bash->stdoutText();
  EXPECT_FALSE(home_.read("work/ran-unasked").has_value());
  std::string shown = flow_.host().stdoutText();
  EXPECT_FALSE(contains(shown, "(web)")) << shown;
  EXPECT_FALSE(contains(shown, "yes, allow it")) << shown;
  EXPECT_FALSE(contains(shown, "Stop requested")) << shown;
}

TEST_F(Agent, TheJoinScriptOfThePairingInstructionPairsTheFolderForQel) {
  ASSERT_TRUE(flow_.startRelay());
  ASSERT_TRUE(flow_.startHost());
  home_.makeDir("agent");
  // What the pairing instruction asks the agent to run, with qel on the PATH.
  std::string qelDir = std::string(QEL_AGENT_BINARY).substr(0, std::string(QEL_AGENT_BINARY).rfind('/'));
  std::string script = "curl -fsSL --create-dirs -o .qel/join.sh " + flow_.relayUrl() + "/join/" + flow_.code() +
                       " && sh .qel/join.sh";
  HostRun run = runHost({"-c", script}, {.home = home_.path(),
                                         .cwd = flow_.agentDir(),
                                         .env = {{"PATH", qelDir + ":" + std::string(getenv("PATH"))}},
                                         .binary = "/bin/sh"});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "Start now with: qel wait")) << run.out;
  EXPECT_EQ(home_.mode("agent/.qel/config"), 0600u);
  EXPECT_EQ(flow_.qel({"ping"}).out, "pong\n");
}

TEST_F(Agent, WaitReturnsWhatTheUserTypes) {
  ASSERT_TRUE(flow_.start());
  auto wait = flow_.startQel({"wait", "done,", "what", "next?"});
  ASSERT_TRUE(flow_.host().waitForStdout("done, what next?", 20s)) << flow_.host().stdoutText();
  flow_.host().writeStdin("add a test\n");
  ASSERT_EQ(wait->waitExit(20s), 0) << wait->stderrText();
  EXPECT_EQ(wait->stdoutText(), "=== [USER MESSAGE] ===\nadd a test\n=== [END USER MESSAGE] ===\n");
}

TEST_F(Agent, SteersAndBackgroundNotesArriveWithTheNextReply) {
  ASSERT_TRUE(flow_.start());
  flow_.host().writeStdin("use tabs, not spaces\n");
  std::string out = pingUntil("[STEER]");
  EXPECT_EQ(out,
            "pong\n\n[STEER] the user sent a message while you worked; read it before you go on:\n"
            "=== [USER MESSAGE] ===\nuse tabs, not spaces\n=== [END USER MESSAGE] ===\n");
  EXPECT_EQ(flow_.qel({"ping"}).out, "pong\n") << "a steer arrives once";

  HostRun started = flow_.qel({"bash", "-bg", "echo job-output"});
  ASSERT_EQ(started.exitCode, 0) << started.out;
  // A quick job may end before its own reply goes out; its note then comes with that reply.
  out = contains(started.out, "[BG DONE]") ? started.out : pingUntil("[BG DONE]");
  EXPECT_TRUE(contains(out, "\n\n[BG DONE] pid ")) << out;
  EXPECT_TRUE(contains(out, " exited 0, log ")) << out;
  EXPECT_TRUE(contains(out, "\njob-output\n")) << out;
}

TEST_F(Agent, ByeEndsTheSessionOnBothSides) {
  ASSERT_TRUE(flow_.start());
  HostRun run = flow_.qel({"bye", "all done"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "[SESSION CLOSED]\n");
  EXPECT_EQ(flow_.host().waitExit(20s), 0);
  EXPECT_TRUE(contains(flow_.host().stdoutText(), "all done"));

  run = flow_.qel({"ping"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(contains(run.err, "qel: the session has ended")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_F(Agent, ARelayRestartLosesNothingQueuedOrAwaited) {
  ASSERT_TRUE(flow_.start());
  // A wait is with the host while the relay restarts; the user answers after.
  auto wait = flow_.startQel({"wait", "ready?"});
  ASSERT_TRUE(flow_.host().waitForStdout("ready?", 20s));
  ASSERT_TRUE(flow_.stopRelay());
  ASSERT_TRUE(flow_.startRelay());
  flow_.host().writeStdin("yes, go\n");  // The host's reply goes out whether or not its poll is back yet.
  ASSERT_EQ(wait->waitExit(30s), 0) << wait->stderrText();
  EXPECT_TRUE(contains(wait->stdoutText(), "yes, go")) << wait->stdoutText();

  // A request queued while the host is away stays queued through a restart;
  // the host resumes its session and answers it, and the agent's wait goes on
  // through the restart.
  flow_.host().closeStdin();
  ASSERT_EQ(flow_.host().waitExit(10s), 0);
  auto ping = flow_.startQel({"-v", "ping"});
  ASSERT_TRUE(ping->waitForStderr(" queued;", 10s)) << ping->stderrText();
  ASSERT_TRUE(flow_.stopRelay());
  ASSERT_TRUE(flow_.startRelay());
  ASSERT_TRUE(flow_.startHost());
  EXPECT_TRUE(contains(flow_.host().stdoutText(), "resumed session")) << flow_.host().stdoutText();
  ASSERT_EQ(ping->waitExit(30s), 0) << ping->stderrText();
  EXPECT_EQ(ping->stdoutText(), "pong\n");
  EXPECT_TRUE(contains(ping->stderrText(), "cannot reach the relay")) << "the wait went on through the restart";
}

TEST_F(Agent, AReplyThatFindsTheRelayDownArrivesOnceItIsBack) {
  ASSERT_TRUE(flow_.start());
  // The command ends only once the relay has crashed, so its reply finds it down.
  auto run = flow_.startQel({"bash", "touch started; while [ ! -e go ]; do sleep 0.05; done; echo output-once"});
  ASSERT_TRUE(eventually([&] { return home_.exists("work/started"); })) << run->stderrText();
  ASSERT_TRUE(flow_.stopRelay(SIGKILL));
  ASSERT_TRUE(home_.write("work/go", ""));
  ASSERT_TRUE(flow_.host().waitForStderr("(retrying)", 20s)) << flow_.host().stderrText();
  ASSERT_TRUE(flow_.startRelay());  // the same port and data folder

  ASSERT_EQ(run->waitExit(60s), 0) << run->stderrText();
  EXPECT_EQ(run->stdoutText(), "output-once\n");
  EXPECT_EQ(flow_.qel({"ping"}).out, "pong\n");
  EXPECT_FALSE(contains(flow_.host().stderrText(), "given up")) << flow_.host().stderrText();
}

TEST_F(Agent, ARequestRunsOnceWhenTheRelayCrashesRightAfterSendingIt) {
  ASSERT_TRUE(flow_.start());
  ASSERT_EQ(flow_.qel({"ping"}).out, "pong\n");
  // Frozen, the host can neither read nor confirm what the relay sends it;
  // the relay crashes meanwhile with the request marked sent.
  ASSERT_EQ(::kill(flow_.host().pid(), SIGSTOP), 0);
  auto run = flow_.startQel({"-v", "bash", "echo ran >> runs.log; echo done"});
  bool queued = run->waitForStderr(" queued;", 10s);
  ASSERT_TRUE(flow_.stopRelay(SIGKILL));
  ASSERT_TRUE(flow_.startRelay());
  ASSERT_EQ(::kill(flow_.host().pid(), SIGCONT), 0);
  ASSERT_TRUE(queued) << run->stderrText();

  ASSERT_EQ(run->waitExit(60s), 0) << run->stderrText();
  EXPECT_EQ(run->stdoutText(), "done\n");
  EXPECT_EQ(flow_.qel({"ping"}).out, "pong\n");  // whatever came back to the queue came before it
  EXPECT_EQ(home_.read("work/runs.log").value_or(""), "ran\n") << flow_.host().stderrText();
}

TEST_F(Agent, EndsWithOneLineWhenTheHostNeverAnswersOrTheRelayIsDown) {
  ASSERT_TRUE(flow_.start());
  flow_.host().closeStdin();  // Detached: the session stays, nobody polls it.
  ASSERT_EQ(flow_.host().waitExit(10s), 0);

  HostRun run = flow_.qel({"-max-wait", "3", "ping"}, "", 20s);
  ASSERT_TRUE(run.exitCode) << "qel hung past its limit";
  EXPECT_EQ(*run.exitCode, 1);
  EXPECT_TRUE(contains(run.err, "qel: no reply from the host within 3 s")) << run.err;

  // A relay that has not seen the host since it started says the host is gone.
  ASSERT_TRUE(flow_.stopRelay());
  ASSERT_TRUE(flow_.startRelay());
  run = flow_.qel({"-max-wait", "3", "ping"}, "", 20s);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(contains(run.err, "qel-host is not connected to the relay")) << run.err;

  ASSERT_TRUE(flow_.stopRelay());
  run = flow_.qel({"ping"}, "", 20s);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(contains(run.err, "qel: cannot reach the relay")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST_F(Agent, RefusesUnpairedFoldersUnknownCodesAndBadArguments) {
  ASSERT_TRUE(flow_.startRelay());
  home_.makeDir("agent");
  HostRun run = flow_.qel({"ping"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(contains(run.err, "qel: this folder is not paired")) << run.err;

  run = flow_.qel({"join", flow_.relayUrl(), "NOSUCHCODE"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(contains(run.err, "qel: the relay does not know the pairing code NOSUCHCODE")) << run.err;
  EXPECT_FALSE(home_.exists("agent/.qel/config"));

  run = flow_.qel({"bash", "-timeout", "soon"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "qel bash: -timeout needs a whole number of seconds\n");
}

// The operations below come with later parts of the host; until a build's host
// carries one, its test is skipped rather than asserting "unknown op".

TEST_F(Agent, PullImgStoresTheImagesAndPrintsTheirPaths) {
  ASSERT_TRUE(flow_.start());
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  home_.write("work/shots/screen.png", png);
  HostRun run = flow_.qel({"pull-img", "-raw", "shots/screen.png"});
  if (!hostKnows(run, "pull-img")) GTEST_SKIP() << "this host has no pull-img yet";
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  std::string stored = home_.path("agent/.qel/images/screen.png");
  EXPECT_TRUE(contains(run.out, "shots/screen.png (16 bytes)\nimage: " + stored + "\n")) << run.out;
  EXPECT_EQ(home_.read("agent/.qel/images/screen.png"), png);
}

TEST_F(Agent, ContextComesBack) {
  ASSERT_TRUE(flow_.start());
  home_.write("work/AGENTS.md", "Run the tests with ./dev test.\n");
  HostRun run = flow_.qel({"context"});
  if (!hostKnows(run, "context")) GTEST_SKIP() << "this host has no context yet";
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(contains(run.out, "Run the tests with ./dev test.")) << run.out;
}

TEST_F(Agent, PlanAndConfirmWaitForTheUsersDecision) {
  ASSERT_TRUE(flow_.start());
  auto plan = flow_.startQel({"plan", "1. read 2. fix"});
  // Either the host asks the user, or a host without plans answers at once.
  bool asked = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; !asked && !plan->exited();) {
    asked = flow_.host().waitForStdout("Plan for approval", 200ms);
    if (std::chrono::steady_clock::now() > end) FAIL() << flow_.host().stdoutText();
  }
  if (!asked) {
    HostRun run{plan->waitExit(10s), plan->stdoutText(), plan->stderrText()};
    if (!hostKnows(run, "plan")) GTEST_SKIP() << "this host has no plan yet";
    FAIL() << run.out << run.err;
  }
  flow_.host().writeStdin("y\n");
  ASSERT_EQ(plan->waitExit(20s), 0) << plan->stderrText();
  EXPECT_EQ(plan->stdoutText(), "[PLAN APPROVED] go ahead.\n");

  auto confirm = flow_.startQel({"confirm", "-options", "red|green", "Which", "colour?"});
  ASSERT_TRUE(flow_.host().waitForStdout("Which colour?", 20s)) << flow_.host().stdoutText();
  flow_.host().writeStdin("2\n");
  ASSERT_EQ(confirm->waitExit(20s), 0) << confirm->stderrText();
  EXPECT_EQ(confirm->stdoutText(), "[ANSWER] green\n");
}

}  // namespace
}  // namespace qel::testing
