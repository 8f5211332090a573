// Permission modes and the questions put to the user, as a user meets them:
// the real qel-host against the loopback relay, answered from the web console
// (answer and settings requests) and typed on standard input, a pipe or a
// terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "long_link.h"
#include "loopback_relay.h"
#include "sys/text.h"
#include "temp_home.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HostOptions;
using testing::HostProcess;
using testing::LoopbackRelay;
using testing::TempHome;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

const std::string kPlanText =
    "[DENIED] plan mode: no changes yet. Investigate read-only, then present your plan with qel plan; once approved "
    "you may edit.";

json parse(const std::optional<std::string>& body) {
  if (!body) return json::object();
  json parsed = json::parse(*body, nullptr, false);
  return parsed.is_discarded() ? json::object() : parsed;
}

class Perms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.listening());
    ASSERT_TRUE(home_.makeDir("work"));
  }

  void start(const std::string& mode, const std::string& cwd = "work") {
    host_ = std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay_.baseUrl(), "-mode", mode},
                                          HostOptions{.home = home_.path(), .cwd = home_.path(cwd)});
    ASSERT_TRUE(host_->waitForStdout("Connected to", 20s)) << host_->stdoutText() << host_->stderrText();
  }

  std::string request(const std::string& op, std::vector<std::string> args = {}, const std::string& stdinText = "",
                      int64_t timeout = 0) {
    std::string id = concat({"r", std::to_string(++requests_)});
    relay_.enqueue(LoopbackRelay::requestJson(id, op, std::move(args), stdinText, timeout));
    return id;
  }
  json reply(const std::string& id, std::chrono::milliseconds bound = 20s) {
    std::optional<std::string> body = relay_.waitForReply(id, bound);
    EXPECT_TRUE(body.has_value()) << id << "\n" << host_->stdoutText();
    return parse(body);
  }
  json run(const std::string& op, std::vector<std::string> args = {}, const std::string& stdinText = "") {
    return reply(request(op, std::move(args), stdinText));
  }
  // The web console's answer; its empty reply comes once it has been applied.
  void webAnswer(const std::string& id, const std::string& decision, const std::string& text = "") {
    run("answer", {id, decision}, text);
  }

  // The first event of this kind whose `key` holds `value`.
  json event(const std::string& kind, const std::string& key, const std::string& value) {
    return parse(relay_.waitForEvent(
        [&](const std::string& body) {
          json e = parse(body);
          return e.value("kind", "") == kind && e.contains(key) && e[key] == value;
        },
        20s));
  }
  std::string askId(const std::string& text) { return event("ask", "text", text).value("ask_id", ""); }
  size_t events(const std::string& kind, const std::string& key, const std::string& value) {
    std::vector<std::string> all = relay_.events();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& body) {
      json e = parse(body);
      return e.value("kind", "") == kind && e.contains(key) && e[key] == value;
    }));
  }
  // The events once `n` of them are there (the host posts them beside its
  // reply, so they may come a moment after it), or as many as came in 20 s.
  size_t eventsOnceThere(const std::string& kind, const std::string& key, const std::string& value, size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t seen = events(kind, key, value);
    for (; seen < n && std::chrono::steady_clock::now() < deadline; seen = events(kind, key, value))
      std::this_thread::sleep_for(10ms);
    return seen;
  }
  bool shown(const std::string& text) { return host_->waitForStdout(text, 20s); }

  LoopbackRelay relay_;
  TempHome home_;
  std::unique_ptr<HostProcess> host_;
  int requests_ = 0;
};

TEST_F(Perms, WebAnswersAllowAlwaysDenyAndOther) {
  start("ask");
  EXPECT_EQ(event("settings", "mode", "ask").value("mode", ""), "ask");

  std::string run1 = request("bash", {}, "echo hi");
  json ask = event("ask", "text", "echo hi");
  EXPECT_EQ(ask["ask_kind"], "approval");
  EXPECT_EQ(ask["title"], "Allow Bash(echo hi)?");
  EXPECT_TRUE(ask["options"].is_null());
  ASSERT_TRUE(shown("\u23FA Allow Bash(echo hi)?\n    echo hi\n  \u23BF  [y] allow \u00B7 [n] deny"));
  std::string id = ask.value("ask_id", "");
  EXPECT_EQ(id.size(), 12u);
  webAnswer(id, "allow");
  json r = reply(run1);
  EXPECT_EQ(r.value("output", ""), "hi\n");
  EXPECT_EQ(r.value("exit_code", -1), 0);
  webAnswer(id, "deny", "too late");  // the first answer has won
  EXPECT_EQ(events("answer", "ask_id", id), 1u);
  EXPECT_EQ(count(host_->stdoutText(), "\u23BF  allow (web)"), 1u);
  EXPECT_EQ(count(host_->stdoutText(), "deny: too late"), 0u);
  run("answer", {id});  // one argument: nothing to do

  std::string run2 = request("bash", {}, "echo two");
  webAnswer(askId("echo two"), "deny", "too risky\u3002");
  r = reply(run2);
  EXPECT_EQ(r.value("exit_code", 0), 126);
  EXPECT_EQ(r.value("output", ""),
            "[DENIED] the user did not allow this bash. Their reason: too risky. Do not retry it as is; adjust or ask "
            "them.");
  EXPECT_TRUE(shown("\u23FA Denied(bash )\n  \u23BF  [DENIED] the user did not allow this bash."));

  std::string run3 = request("bash", {}, "echo three");
  webAnswer(askId("echo three"), "maybe", "later...");
  r = reply(run3);
  EXPECT_EQ(r.value("output", ""),
            "[DENIED] the user did not allow this bash. Their reason: later. Do not retry it as is; adjust or ask "
            "them.");

  std::string run4 = request("write", {"a.txt"}, "A\n");
  std::string writeAsk = event("ask", "title", "Allow Write(a.txt)?").value("ask_id", "");
  webAnswer(writeAsk, "always");
  EXPECT_EQ(reply(run4).value("exit_code", -1), 0);
  EXPECT_EQ(event("settings", "mode", "full").value("mode", ""), "full");
  ASSERT_TRUE(shown("\u23FA Permissions (web): full access"));
  json later = run("write", {"b.txt"}, "B\n");  // full access: no question
  EXPECT_EQ(later.value("exit_code", -1), 0);
  EXPECT_EQ(events("ask", "title", "Allow Write(b.txt)?"), 0u);
  EXPECT_EQ(events("settings", "mode", "full"), 1u);
  EXPECT_EQ(count(host_->stdoutText(), "Permissions (web)"), 1u);
}

TEST_F(Perms, WebSettingsChangeTheModeAndNothingElse) {
  start("full");
  // The host publishes its mode once at start, on a thread of its own: let that
  // go out first, or on a slow run it publishes the mode the test has set.
  EXPECT_EQ(event("settings", "mode", "full").value("mode", ""), "full");
  run("settings", {"mode=ask", "theme=dark"});
  EXPECT_TRUE(shown("\u23FA Permissions (web): always ask"));
  EXPECT_EQ(eventsOnceThere("settings", "mode", "ask", 1), 1u);
  run("settings", {"mode=root", "mode", "model=plan"});
  run("settings", {"mode=ask"});  // the same mode: shown and published again
  EXPECT_EQ(eventsOnceThere("settings", "mode", "ask", 2), 2u);
  // The event may go out before the line is drawn: wait for the second one.
  EXPECT_TRUE(host_->waitFor([](const std::string& out, const std::string&) {
    return count(out, "Permissions (web)") >= 2;
  }, 20s));
  EXPECT_EQ(count(host_->stdoutText(), "Permissions (web)"), 2u);
  std::string id = request("edit", {"-all", "a.txt"}, "blocks");
  EXPECT_EQ(event("ask", "title", "Allow Update(-all a.txt)?").value("text", ""), "blocks");
  host_->writeStdin("n\n");
  EXPECT_EQ(reply(id).value("exit_code", 0), 126);
}

TEST_F(Perms, PlanModeRefusesChangesUntilThePlanIsApproved) {
  start("plan");
  json refused = run("write", {"notes.txt"}, "x");
  EXPECT_EQ(refused.value("exit_code", 0), 126);
  EXPECT_EQ(refused.value("output", ""),
            "[DENIED] plan mode: no changes yet. Investigate read-only, then present your plan with qel plan; once "
            "approved you may edit.");
  EXPECT_FALSE(std::filesystem::exists(home_.path("work/notes.txt")));

  std::string plan = request("plan", {}, "1. write notes\n2. test");
  json ask = event("ask", "ask_kind", "plan");
  EXPECT_EQ(ask["title"], "Plan for approval");
  EXPECT_TRUE(shown("[y] approve \u00B7 anything else: reject with that as feedback"));
  webAnswer(ask.value("ask_id", ""), "approve");
  EXPECT_EQ(reply(plan).value("output", ""), "[PLAN APPROVED] go ahead.");
  EXPECT_TRUE(shown("Permissions (web): accept edits in this directory"));
  EXPECT_EQ(event("settings", "mode", "edits").value("mode", ""), "edits");

  EXPECT_EQ(run("write", {"notes.txt"}, "x").value("exit_code", -1), 0);  // inside: no question
  std::string outside = request("write", {"-x/../../elsewhere.txt"}, "x");
  webAnswer(askId("x"), "deny", "not there");
  EXPECT_EQ(reply(outside).value("exit_code", 0), 126);
  EXPECT_FALSE(std::filesystem::exists(home_.path("elsewhere.txt")));

  std::string rejected = request("plan", {}, "3. more");
  webAnswer(event("ask", "text", "3. more").value("ask_id", ""), "reject", "smaller steps");
  EXPECT_EQ(reply(rejected).value("output", ""),
            "[PLAN REJECTED] feedback: smaller steps\nRevise the plan and present it again with qel plan, or ask with "
            "qel wait.");
}

TEST_F(Perms, TypedAnswersAndSlashCommands) {
  relay_.scriptAnswer("/v1/host/feedback", 200, "{}");
  relay_.scriptAnswer("/v1/host/feedback", 500, "no");
  start("ask");

  std::string pick = request("confirm", {"Which", "-options", "Red | Green |", "colour?"}, "for the logo");
  json ask = event("ask", "ask_kind", "confirm");
  EXPECT_EQ(ask["text"], "Which colour?\nfor the logo");
  EXPECT_EQ(ask["options"], json::array({"Red", "Green"}));
  ASSERT_TRUE(shown("[1] Red \u00B7 [2] Green (or type an answer) \u2014 or answer in the web console"));
  host_->writeStdin("2\n");
  EXPECT_EQ(reply(pick).value("output", ""), "[ANSWER] Green");
  EXPECT_TRUE(shown("\u23BF  Green (terminal)"));
  EXPECT_EQ(event("answer", "by", "terminal").value("decision", ""), "Green");

  std::string yesNo = request("confirm", {"Deploy?"});
  askId("Deploy?");
  host_->writeStdin("no, tomorrow\n");
  EXPECT_EQ(reply(yesNo).value("output", ""), "[ANSWER] no, tomorrow");

  std::string cmd = request("bash", {}, "echo x");
  askId("echo x");
  host_->writeStdin("不：太危险\n");
  json denied = reply(cmd);
  EXPECT_EQ(denied.value("exit_code", 0), 126);
  EXPECT_NE(denied.value("output", "").find("Their reason: 太危险."), std::string::npos);
  EXPECT_TRUE(denied["steer"].is_null() || denied["steer"].empty());  // answers never reach the agent

  host_->writeStdin("/mode\n/mode bogus\n");
  EXPECT_TRUE(shown("\u23FA Permissions: always ask \u00B7 usage: /mode plan|ask|edits|full\n"));
  host_->writeStdin("/mode edits\n");
  EXPECT_TRUE(shown("\u23FA Permissions (terminal): accept edits in this directory"));
  EXPECT_EQ(event("settings", "mode", "edits").value("mode", ""), "edits");
  host_->writeStdin("/feedback\n");
  EXPECT_TRUE(shown("\u23FA usage: /feedback <your request or problem>"));
  host_->writeStdin("/feedback  works well \n");
  EXPECT_TRUE(shown("Thanks, feedback sent."));
  host_->writeStdin("/feedback again\n");
  EXPECT_TRUE(shown("\u23FA Feedback could not be sent, please try again later."));
  auto calls = relay_.calls();
  auto sent = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.route == "/v1/host/feedback"; });
  ASSERT_NE(sent, calls.end());
  EXPECT_EQ(sent->body, R"({"content":"works well"})");
  EXPECT_FALSE(sent->token().empty());

  host_->writeStdin("hello agent\n");
  EXPECT_EQ(event("user", "source", "terminal").value("text", ""), "hello agent");
  EXPECT_NE(run("wait").value("output", "").find("hello agent"), std::string::npos);
}

TEST_F(Perms, TwoQuickLinesAnswerTwoQuestions) {
  start("ask");
  std::string first = request("bash", {}, "echo one");
  std::string firstAsk = askId("echo one");
  std::string second = request("bash", {}, "echo two");
  askId("echo two");
  host_->writeStdin("y\nn\n");  // read together: each goes to the oldest question still open
  EXPECT_EQ(reply(first).value("output", ""), "one\n");
  EXPECT_EQ(reply(second).value("exit_code", 0), 126);
  // The answer's event is posted on a thread of its own, maybe after the reply.
  EXPECT_EQ(event("answer", "ask_id", firstAsk).value("ask_id", ""), firstAsk);
  EXPECT_EQ(events("answer", "ask_id", firstAsk), 1u);
}

// The floors of the time limits: an approval closes at 30 s, a plan stays open.
TEST_F(Perms, UnansweredQuestionsTimeOut) {
  start("ask");
  std::string cmd = request("bash", {}, "echo late");
  std::string plan = request("plan", {}, "the plan");
  std::string other = request("plan", {}, "the other plan");
  askId("echo late");
  std::string planAsk = askId("the plan");
  std::string otherAsk = askId("the other plan");
  auto begun = std::chrono::steady_clock::now();
  json refused = reply(cmd, 60s);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 25s);
  EXPECT_EQ(refused.value("output", ""),
            "[DENIED] the user did not answer the approval in time; tell them what you need and wait.");
  EXPECT_TRUE(shown("\u23BF  deny: no answer in time (timeout)"));
  EXPECT_EQ(reply(plan, 60s).value("output", ""),
            "[NO DECISION YET] the user has not decided; run the same qel plan again to keep waiting.");

  EXPECT_EQ(reply(other, 60s).value("output", ""),
            "[NO DECISION YET] the user has not decided; run the same qel plan again to keep waiting.");

  // Answered once the agent stopped waiting: the same plan again takes that answer.
  webAnswer(otherAsk, "approve");
  host_->writeStdin("y\n");
  EXPECT_EQ(event("answer", "ask_id", planAsk).value("decision", ""), "approve");
  EXPECT_EQ(run("plan", {}, "the plan").value("output", ""), "[PLAN APPROVED] go ahead.");
  EXPECT_EQ(events("ask", "text", "the plan"), 1u);
  EXPECT_EQ(count(host_->stdoutText(), "Permissions ("), 0u);  // approved outside plan mode: the mode stays

  // A kept answer does not outlive a change of mode: back in plan mode the
  // other plan is asked anew, not approved (which would switch to edits).
  host_->writeStdin("/mode plan\n");
  ASSERT_TRUE(shown("\u23FA Permissions (terminal): plan mode (read only, plan first)"));
  std::string again = request("plan", {}, "the other plan");
  json asked = relay_.waitForEvent(
                   [&](const std::string& body) {
                     json e = parse(body);
                     return e.value("kind", "") == "ask" && e.value("text", "") == "the other plan" &&
                            e.value("ask_id", "") != otherAsk;
                   },
                   20s)
                   .has_value();
  EXPECT_TRUE(asked);
  host_->writeStdin("n not this one\n");
  EXPECT_EQ(reply(again).value("output", ""),
            "[PLAN REJECTED] feedback: not this one\nRevise the plan and present it again with qel plan, or ask with "
            "qel wait.");
  EXPECT_EQ(events("settings", "mode", "edits"), 0u);
}

// The host's own state folder (device key, sessions, logs) lies outside every
// working folder, the home folder included, wherever a path leads into it.
class StateFolder : public Perms, public ::testing::WithParamInterface<std::string> {};

TEST_P(StateFolder, IsAskedForInEveryModeButFull) {
  const std::string mode = GetParam();
  ASSERT_TRUE(home_.makeDir("proj"));
  ASSERT_EQ(::symlink("../.qel-host", home_.path("proj/state").c_str()), 0);
  ASSERT_TRUE(home_.write("notes.txt", "free to read\n"));
  start(mode, "");  // in the home folder, which holds the state folder
  std::string key = home_.read(".qel-host/device.key").value_or("");
  ASSERT_FALSE(key.empty());
  std::string keyLine = key.substr(0, key.find('\n'));

  json free = run("read", {"notes.txt"});  // reads elsewhere stay free
  EXPECT_NE(free.value("output", "").find("free to read"), std::string::npos);
  // Instructions that are a link to the key are no instructions.
  ASSERT_EQ(::symlink(".qel-host/device.key", home_.path("AGENTS.md").c_str()), 0);
  EXPECT_EQ(run("context").value("output", "").find(keyLine), std::string::npos);

  if (mode == "full") {
    EXPECT_NE(run("read", {".qel-host/device.key"}).value("output", "").find(keyLine), std::string::npos);
    EXPECT_EQ(run("write", {"proj/state/probe"}, "x").value("exit_code", -1), 0);
    EXPECT_EQ(relay_.waitForEventKind("ask", 0ms), std::nullopt);
    return;
  }
  std::string read = request("read", {".qel-host/device.key"});
  webAnswer(event("ask", "title", "Allow Read(.qel-host/device.key)?").value("ask_id", ""), "deny");
  json denied = reply(read);
  EXPECT_EQ(denied.value("exit_code", 0), 126);
  EXPECT_EQ(denied.value("output", "").find(keyLine), std::string::npos);

  std::string viaLink = request("read", {"proj/state/device.key:1-1"});
  webAnswer(event("ask", "title", "Allow Read(proj/state/device.key:1-1)?").value("ask_id", ""), "allow");
  EXPECT_NE(reply(viaLink).value("output", "").find(keyLine), std::string::npos);  // the user allowed it

  std::string image = request("pull-img", {"-raw", "~/.qel-host/device.key"});
  webAnswer(event("ask", "title", "Allow Image(-raw ~/.qel-host/device.key)?").value("ask_id", ""), "deny");
  json noImage = reply(image);
  EXPECT_EQ(noImage.value("exit_code", 0), 126);
  EXPECT_TRUE(noImage["files"].is_null() || noImage["files"].empty());

  if (mode == "plan") {
    EXPECT_EQ(run("write", {"proj/state/probe"}, "x").value("output", ""), kPlanText);
  } else {
    std::string write = request("write", {"proj/state/probe"}, "x");
    webAnswer(event("ask", "title", "Allow Write(proj/state/probe)?").value("ask_id", ""), "deny");
    EXPECT_EQ(reply(write).value("exit_code", 0), 126);
    std::string edit = request("edit", {".qel-host/device.key"}, "blocks");
    webAnswer(event("ask", "title", "Allow Update(.qel-host/device.key)?").value("ask_id", ""), "deny");
    EXPECT_EQ(reply(edit).value("exit_code", 0), 126);
  }
  EXPECT_FALSE(home_.exists(".qel-host/probe"));
  EXPECT_EQ(home_.read(".qel-host/device.key").value_or(""), key);
  EXPECT_EQ(events("ask", "title", "Allow Read(notes.txt)?"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, StateFolder, ::testing::Values("plan", "ask", "edits", "full"));

// In "edits" a write inside the folder runs unasked, unless it would change a
// file elsewhere: a second (hard) name of it, or a link the walk must follow
// past PATH_MAX to see it lead out.
TEST_F(Perms, EditsAsksBeforeWritingThroughASecondNameOrALongLink) {
  ASSERT_TRUE(home_.makeDir("out"));
  ASSERT_TRUE(home_.write("out/shared.txt", "original\n"));
  ASSERT_EQ(::link(home_.path("out/shared.txt").c_str(), home_.path("work/shared.txt").c_str()), 0);
  testing::LongLink longLink(home_.path("work"), home_.path("out"));
  ASSERT_TRUE(longLink.ok());
  start("edits");
  EXPECT_EQ(run("write", {"mine.txt"}, "x\n").value("exit_code", -1), 0);
  EXPECT_EQ(run("write", {"l/inner.txt"}, "x\n").value("exit_code", -1), 0);  // the deep folder is inside
  EXPECT_EQ(relay_.waitForEventKind("ask", 0ms), std::nullopt);

  std::string escape = request("write", {"l/o/x"}, "escaped\n");
  webAnswer(event("ask", "title", "Allow Write(l/o/x)?").value("ask_id", ""), "deny");
  EXPECT_EQ(reply(escape).value("exit_code", 0), 126);
  EXPECT_FALSE(home_.exists("out/x"));

  std::string edit = request("edit", {"shared.txt"}, "blocks");
  webAnswer(event("ask", "title", "Allow Update(shared.txt)?").value("ask_id", ""), "deny");
  EXPECT_EQ(reply(edit).value("exit_code", 0), 126);
  std::string write = request("write", {"shared.txt"}, "changed\n");
  webAnswer(event("ask", "title", "Allow Write(shared.txt)?").value("ask_id", ""), "allow");
  EXPECT_EQ(reply(write).value("exit_code", -1), 0);
  EXPECT_EQ(home_.read("out/shared.txt").value_or(""), "changed\n");  // what the user allowed
}

// The host on a terminal: a command that hides text with a carriage return is
// shown with it visible, and the typed y approves it.
TEST(PermsTerminal, ApprovalUnderAPty) {
  LoopbackRelay relay;
  TempHome home;
  ASSERT_TRUE(home.makeDir("work"));
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("QEL_NO_UPDATE", "1", 1);
    ::setenv("TERM", "xterm", 1);
    if (::chdir(home.path("work").c_str()) != 0) ::_exit(127);
    std::string relayUrl = relay.baseUrl();
    ::execl(QEL_HOST_BINARY, QEL_HOST_BINARY, "-relay", relayUrl.c_str(), "-mode", "ask", "-lang", "en", nullptr);
    ::_exit(127);
  }
  std::mutex mu;
  std::condition_variable changed;
  std::string out;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      out.append(buf, static_cast<size_t>(n));
      changed.notify_all();
    }
  });
  auto waitFor = [&](const std::string& text) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 20s, [&] { return out.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(waitFor("Connected to"));
  relay.enqueue(LoopbackRelay::requestJson("t1", "bash", {}, "echo safe\recho hidden"));
  EXPECT_TRUE(waitFor("Allow Bash(echo safe\\recho hidden)?"));
  json ask = parse(relay.waitForEventKind("ask", 10s));
  EXPECT_EQ(ask["text"], "echo safe\recho hidden");  // the web console gets the exact text
  EXPECT_EQ(::write(master, "y\r", 2), 2);
  json r = parse(relay.waitForReply("t1", 20s));
  EXPECT_EQ(r.value("exit_code", -1), 0);
  EXPECT_EQ(r.value("output", ""), "safe\recho hidden\n");
  {
    std::lock_guard lock(mu);
    std::string question = out.substr(0, out.find("allow (terminal)"));
    EXPECT_EQ(question.find("safe\recho"), std::string::npos) << out;
  }
  ::kill(pid, SIGTERM);  // detaches
  int status = 0;
  ::waitpid(pid, &status, 0);
  reader.join();  // the master reads EIO once the host's side is closed
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace qel
