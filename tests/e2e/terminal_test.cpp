// The terminal as a user meets it: the host on a pseudo-terminal, keys typed,
// the live area read back, and the terminal's settings given back on every way out.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>

#include "host_process.h"
#include "loopback_relay.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// The waiting status line, as far as 80 columns show it.
constexpr const char* kWaitingLine = "Agent is waiting for you \u00B7 \\ + enter for a new line \u00B7 ctrl+c";

// The terminal's output without carriage returns, so texts read as lines.
std::string lines(std::string out) {
  std::erase(out, '\r');
  return out;
}

class Terminal : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    home_.makeDir("app");
    std::vector<std::string> args{"-relay", relay_.baseUrl()};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<HostProcess>(args, HostOptions{.home = home_.path(), .cwd = home_.path("app"), .pty = true});
  }
  void startTerminal() {
    start();
    ASSERT_TRUE(seen("Waiting for the agent to join\u2026")) << host_->stdoutText();
  }

  // Whether the text shows up after `from` bytes of output, in time.
  bool seen(std::string_view text, size_t from = 0) {
    return host_->waitFor([&](const std::string& out, const std::string&) {
      return lines(out.substr(std::min(from, out.size()))).find(text) != std::string::npos;
    }, 15s);
  }
  size_t outputSize() const { return host_->stdoutText().size(); }
  void type(std::string_view keys) { ASSERT_TRUE(host_->writeStdin(keys)); }

  std::string call(const std::string& id, const std::string& op, std::string stdinText = "", int64_t timeout = 0) {
    relay_.enqueue(LoopbackRelay::requestJson(id, op, {}, std::move(stdinText), timeout));
    return relay_.waitForReply(id, 20s).value_or("no reply");
  }
  // An agent that has made contact and works: the status line shows the spinner.
  void makeAgentWork() {
    EXPECT_NE(call("p", "ping").find("pong"), std::string::npos);
    ASSERT_TRUE(seen("type to steer")) << host_->stdoutText();
  }
  void expectDetachedWithSettingsBack() {
    EXPECT_EQ(host_->waitExit(15s), 0) << host_->stdoutText();
    EXPECT_NE(lines(host_->stdoutText()).find("[qel-host] detached."), std::string::npos);
    EXPECT_EQ(host_->terminalSettings(), host_->initialSettings());
  }

  TempHome home_;
  LoopbackRelay relay_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(Terminal, TypedLineAnswersTheWaitAndReachesTheWebConsole) {
  startTerminal();
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "", 60));
  ASSERT_TRUE(seen(kWaitingLine)) << host_->stdoutText();
  type("fix the tets\x7f\x7fsts\r");
  std::optional<std::string> reply = relay_.waitForReply("w", 15s);
  ASSERT_TRUE(reply) << host_->stdoutText();
  EXPECT_NE(reply->find("=== [USER MESSAGE] ===\\nfix the tests\\n"), std::string::npos) << *reply;
  std::optional<std::string> event = relay_.waitForEventKind("user", 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, R"({"kind":"user","source":"terminal","text":"fix the tests"})");
  EXPECT_TRUE(seen("\033[48;5;236m> fix the tests \033[0m\n"));
  EXPECT_EQ(lines(host_->stdoutText()).find("sent to the agent as a steer"), std::string::npos);
}

TEST_F(Terminal, LinesTypedWhileTheAgentWorksAreSteers) {
  startTerminal();
  makeAgentWork();
  type("go left\\\rthen right\r");
  ASSERT_TRUE(seen("> go left \033[0m\n\033[48;5;236m  then right \033[0m\n\033[2m  \u23BF  sent to the agent as a steer"))
      << host_->stdoutText();
  EXPECT_NE(call("q", "ping").find(R"("steer":["go left\nthen right"])"), std::string::npos);
  type("   \r");  // a blank line sends nothing
  EXPECT_EQ(call("r", "ping").find("steer"), std::string::npos);
}

TEST_F(Terminal, LineDroppedByAFullQueueIsSaidNotDelivered) {
  startTerminal();
  makeAgentWork();
  std::string keys;
  for (int i = 1; i <= 65; ++i) keys += "m" + std::to_string(i) + "\r";
  type(keys);
  ASSERT_TRUE(seen("> m65 \033[0m\n\033[33m\u23FA Not delivered: the agent's message queue is full")) << host_->stdoutText();
  std::string reply = call("q", "ping");
  EXPECT_NE(reply.find(R"("m63","m64"])"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("m65"), std::string::npos);
}

TEST_F(Terminal, CtrlCWhileWorkingInterruptsAndNeverDetaches) {
  startTerminal();
  makeAgentWork();
  for (int i = 0; i < 2; ++i) {
    size_t from = outputSize();
    type("\x03");
    ASSERT_TRUE(seen("Interrupted\033[0m\033[2m \u00B7 told the agent to stop and wait", from)) << host_->stdoutText();
  }
  std::string reply = call("q", "ping");
  EXPECT_NE(reply.find(R"("steer":["[the user pressed ctrl+c] Stop what you are doing now, report briefly with qel wait, )"
                       R"(and wait for instructions.","[the user pressed ctrl+c])"),
            std::string::npos)
      << reply;
  EXPECT_FALSE(host_->exited());
  type("draft\x03");  // ctrl+c on text empties the line and tells nobody
  EXPECT_EQ(call("r", "ping").find("steer"), std::string::npos);
  type("\x04");  // ctrl+D on an empty line detaches, whatever the agent does
  expectDetachedWithSettingsBack();
}

TEST_F(Terminal, CtrlCTwiceWhileIdleDetaches) {
  startTerminal();
  type("\x03");
  ASSERT_TRUE(seen("Press ctrl+c again to detach")) << host_->stdoutText();
  type("\x03");
  expectDetachedWithSettingsBack();
}

TEST_F(Terminal, CtrlDOnTextDoesNothing) {
  startTerminal();
  type("x\x04\x15");
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "", 60));
  ASSERT_TRUE(seen(kWaitingLine)) << host_->stdoutText();
  EXPECT_FALSE(host_->exited());
  type("\x04");
  expectDetachedWithSettingsBack();
}

TEST_F(Terminal, EndClosesTheSessionAndGivesTheTerminalBack) {
  startTerminal();
  type("  /end \r");
  EXPECT_EQ(host_->waitExit(15s), 0) << host_->stdoutText();
  EXPECT_TRUE(relay_.waitForCalls("/v1/host/close", 1, 5s));
  EXPECT_NE(lines(host_->stdoutText()).find("[qel-host] session ended"), std::string::npos);
  EXPECT_EQ(host_->terminalSettings(), host_->initialSettings());
}

TEST_F(Terminal, SignalDetachesAndGivesTheTerminalBack) {
  startTerminal();
  ASSERT_TRUE(host_->sendSignal(SIGTERM));
  expectDetachedWithSettingsBack();
}

TEST_F(Terminal, ResizeRedrawsToTheNewWidth) {
  startTerminal();
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "", 60));
  ASSERT_TRUE(seen(kWaitingLine)) << host_->stdoutText();
  size_t from = outputSize();
  ASSERT_TRUE(host_->resize(24, 40));
  // Cut to 39 columns: the colours go with the cut.
  EXPECT_TRUE(seen("\nAgent is waiting for you \u00B7 \\ + enter f\u2026\n> ", from)) << host_->stdoutText();
  // Ten columns or fewer are not believed: the area is drawn again at 40.
  from = outputSize();
  ASSERT_TRUE(host_->resize(24, 10));
  EXPECT_TRUE(seen("\nAgent is waiting for you \u00B7 \\ + enter f\u2026\n> ", from)) << host_->stdoutText();
}

TEST_F(Terminal, PasteKeepsItsLinesUntilEnter) {
  startTerminal();
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "", 60));
  ASSERT_TRUE(seen(kWaitingLine)) << host_->stdoutText();
  type("\x1b[200~first\rsecond\r\x1b[201~");
  ASSERT_TRUE(seen("> first\n  second\n  ")) << host_->stdoutText();
  EXPECT_EQ(relay_.replies().size(), 0u);
  type("third\r");
  std::optional<std::string> reply = relay_.waitForReply("w", 15s);
  ASSERT_TRUE(reply) << host_->stdoutText();
  EXPECT_NE(reply->find("=== [USER MESSAGE] ===\\nfirst\\nsecond\\nthird\\n"), std::string::npos) << *reply;
}

TEST_F(Terminal, HeadlessLeavesTheTerminalAlone) {
  start({"-headless"});
  // Polling, the host takes signals in its watcher.
  ASSERT_TRUE(relay_.waitForCalls("/v1/host/next", 1, 15s)) << host_->stdoutText();
  EXPECT_EQ(host_->terminalSettings(), host_->initialSettings());
  ASSERT_TRUE(host_->sendSignal(SIGTERM));
  EXPECT_EQ(host_->waitExit(15s), 0) << host_->stdoutText();
  EXPECT_EQ(host_->terminalSettings(), host_->initialSettings());
  EXPECT_EQ(host_->stdoutText().find("\033[?2004"), std::string::npos);
}

}  // namespace
}  // namespace qel::testing
