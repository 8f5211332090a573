// The terminal as a user meets it: the host on a pseudo-terminal, keys typed,
// the live area read back, and the terminal's settings given back on every way out.
#include <signal.h>
#include <termios.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "host_process.h"
#include "loopback_relay.h"
#include "sys/text.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// The waiting status line, as far as 80 columns show it.
constexpr const char* kWaitingLine = "Agent is waiting for you \u00B7 \\ + enter for a new line \u00B7 ctrl+c";

// The terminal's output without carriage returns, so texts read as lines.
std::string lines(std::string out) {
  // Searches such as "> first\n  second" span lines, so a "\r\n" line end would stop them
  // matching; dropping every '\r' lets the texts match.
  std::erase(out, '\r');
  return out;
}

// Checks every 20ms until the bound passes, then checks once more, so a condition that turns true
// right at the deadline still counts; with the default 15s that is about 750 checks.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 15s) {
  for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A process's state letter from /proc ('T' when stopped); '?' when it is gone.
char processState(pid_t pid) {
  // A missing process leaves the stream empty, so rfind finds no ')' and the answer is '?'.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces or ')', so the last ')' is taken; the state
  // letter sits two characters after it, past one space.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The local flags of HostProcess::terminalSettings(): cooked input has ICANON and ECHO.
bool cooked(const std::string& settings) {
  std::istringstream in(settings);
  std::string field;
  // Reads up to the fourth ':'-separated field, which holds the local flags as hex; stoul throws
  // on a field without hex digits, which fails the test.
  for (int i = 0; i < 4; ++i) std::getline(in, field, ':');
  unsigned long local = std::stoul(field, nullptr, 16);
  return (local & ICANON) && (local & ECHO);
}

// Each test gets its own temporary home, loopback relay and a host on a pseudo-terminal; start()
// must run before any helper that uses host_.
class Terminal : public ::testing::Test {
 protected:
  // Makes home's app folder and runs the host there, with -relay first and the test's own flags
  // after it.
  void start(std::vector<std::string> extra = {}) {
    home_.makeDir("app");
    std::vector<std::string> args{"-relay", relay_.baseUrl()};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<HostProcess>(args, HostOptions{.home = home_.path(), .cwd = home_.path("app"), .pty = true});
  }
  void startTerminal() {
    start();
    // An ASSERT here only returns from this helper, so a caller that goes on after a failed join
    // will see empty or wrong output.
    ASSERT_TRUE(seen("Waiting for the agent to join\u2026")) << host_->stdoutText();
  }

  // Whether the text shows up after `from` bytes of output, in time.
  bool seen(std::string_view text, size_t from = 0) {
    // `from` is clamped to the output size, so an offset past the end searches an empty text
    // instead of making substr throw; '\r' is dropped only after the cut.
    return host_->waitFor([&](const std::string& out, const std::string&) {
      return lines(out.substr(std::min(from, out.size()))).find(text) != std::string::npos;
    }, 15s);
  }
  size_t outputSize() const { return host_->stdoutText().size(); }
  void type(std::string_view keys) { ASSERT_TRUE(host_->writeStdin(keys)); }

  // Waits up to 20s; "no reply" on timeout lets find-based expectations fail instead of reading an
  // empty optional.
  std::string call(const std::string& id, const std::string& op, std::string stdinText = "", int64_t timeout = 0) {
    relay_.enqueue(LoopbackRelay::requestJson(id, op, {}, std::move(stdinText), timeout));
    return relay_.waitForReply(id, 20s).value_or("no reply");
  }
  // An agent that has made contact and works: the status line shows the spinner.
  void makeAgentWork() {
    EXPECT_NE(call("p", "ping").find("pong"), std::string::npos);
    ASSERT_TRUE(seen("type to steer")) << host_->stdoutText();
  }
  // A detach exits with 0 and gives back exactly the terminal settings the host found at start.
  void expectDetachedWithSettingsBack() {
    EXPECT_EQ(host_->waitExit(15s), 0) << host_->stdoutText();
    EXPECT_NE(lines(host_->stdoutText()).find("[qel-host] detached."), std::string::npos);
    EXPECT_EQ(host_->terminalSettings(), host_->initialSettings());
  }

  // Members are destroyed in reverse order: the host goes first, then the relay it talks to, then
  // the home it used.
  TempHome home_;
  LoopbackRelay relay_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(Terminal, TypedLineAnswersTheWaitAndReachesTheWebConsole) {
  startTerminal();
  // A wait with no stdin text and a 60-second timeout puts the host in its waiting state, where a
  // typed line answers the wait instead of steering.
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "", 60));
  ASSERT_TRUE(seen(kWaitingLine)) << host_->stdoutText();
  // Two DEL bytes erase "ts" from "fix the tets", leaving "fix the te"; "sts" completes "fix the
  // tests", and '\r' is Enter.
  type("fix the tets\x7f\x7fsts\r");
  std::optional<std::string> reply = relay_.waitForReply("w", 15s);
  ASSERT_TRUE(reply) << host_->stdoutText();
  // The reply is JSON, so the newlines show as escaped "\\n".
  EXPECT_NE(reply->find("=== [USER MESSAGE] ===\\nfix the tests\\n"), std::string::npos) << *reply;
  std::optional<std::string> event = relay_.waitForEventKind("user", 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, R"({"kind":"user","source":"terminal","text":"fix the tests"})");
  EXPECT_TRUE(seen("\033[48;5;236m> fix the tests \033[0m\n"));
  // An answer to a wait is not marked as a steer.
  EXPECT_EQ(lines(host_->stdoutText()).find("sent to the agent as a steer"), std::string::npos);
}

// Text the agent prints after a question may push it off the screen and ask
// something else ("Shall I go on? (y/n)"); the status line above the prompt
// still names the question the typed line answers.
TEST_F(Terminal, TheStatusLineNamesTheQuestionATypedLineAnswers) {
  start({"-mode", "ask"});
  ASSERT_TRUE(seen("Waiting for the agent to join\u2026")) << host_->stdoutText();
  ASSERT_TRUE(home_.makeDir("precious"));
  // Ask mode holds the bash request for approval, for up to 300 seconds, so the folder must still
  // be there after a denial.
  relay_.enqueue(LoopbackRelay::requestJson("rm", "bash", {}, "rm -rf ~/precious", 300));
  ASSERT_TRUE(seen("Allow Bash(rm -rf ~/precious)?")) << host_->stdoutText();

  std::string flood;
  // Sixty lines push the approval question off a screen of usual height.
  for (int i = 0; i < 60; ++i) flood += "Reading the docs, part " + std::to_string(i) + "\n";
  EXPECT_NE(call("s", "say", flood + "Done. Shall I go on and summarise them? (y/n)"), "no reply");
  ASSERT_TRUE(seen("Shall I go on")) << host_->stdoutText();
  size_t after = host_->stdoutText().rfind("Shall I go on");
  EXPECT_TRUE(seen("Your next line answers: \033[1mAllow Bash(rm -rf ~/precious)?", after)) << host_->stdoutText();

  type("n\r");
  std::optional<std::string> denied = relay_.waitForReply("rm", 15s);
  ASSERT_TRUE(denied) << host_->stdoutText();
  EXPECT_NE(denied->find("[DENIED]"), std::string::npos) << *denied;
  EXPECT_TRUE(home_.exists("precious"));
  ASSERT_TRUE(seen("deny (terminal)", after));
  // Once the denial is shown, the "Your next line answers" hint must not be drawn again.
  size_t answered = host_->stdoutText().find("deny (terminal)", after);
  EXPECT_EQ(host_->stdoutText().find("Your next line answers", answered), std::string::npos) << "answered: gone";
}

TEST_F(Terminal, LinesTypedWhileTheAgentWorksAreSteers) {
  startTerminal();
  makeAgentWork();
  // A backslash before Enter continues the line, so the two typed lines leave as one steer, "go
  // left\nthen right".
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
  // Sixty-five lines m1 to m65; the reply's steer list ends at m64, and m65 is the line refused
  // for the full queue.
  for (int i = 1; i <= 65; ++i) keys += concat({"m", std::to_string(i), "\r"});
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
    // Taking the offset before each press makes the second search find the new notice, not the
    // first.
    size_t from = outputSize();
    type("\x03");
    ASSERT_TRUE(seen("Interrupted\033[0m\033[2m \u00B7 told the agent to stop and wait", from)) << host_->stdoutText();
  }
  std::string reply = call("q", "ping");
  // Each of the two presses queued its own steer.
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
  // "x" is on the line when ctrl+D comes, so nothing happens; ctrl+U (0x15) follows, and the later
  // lone ctrl+D detaches.
  type("x\x04\x15");
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "", 60));
  ASSERT_TRUE(seen(kWaitingLine)) << host_->stdoutText();
  EXPECT_FALSE(host_->exited());
  type("\x04");
  expectDetachedWithSettingsBack();
}

TEST_F(Terminal, EndClosesTheSessionAndGivesTheTerminalBack) {
  startTerminal();
  // Spaces around /end still end the session, and the host tells the relay to close it.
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

TEST_F(Terminal, StopGivesTheTerminalBackAndContinueTakesItAgain) {
  startTerminal();
  // A 120-second wait keeps the request open through the stop and the continue, and the line typed
  // later answers it.
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "", 120));
  ASSERT_TRUE(seen(kWaitingLine)) << host_->stdoutText();
  // Raw settings taken while the host is live, to compare with after SIGCONT.
  const std::string raw = host_->terminalSettings();
  ASSERT_FALSE(cooked(raw));

  size_t from = outputSize();
  ASSERT_TRUE(host_->sendSignal(SIGTSTP));
  // SIGTSTP takes effect after a delay, so the state is polled until /proc shows 'T'.
  ASSERT_TRUE(eventually([&] { return processState(host_->pid()) == 'T'; })) << processState(host_->pid());
  // As the shell had it: cooked, echoing, ctrl+c a signal; bracketed paste off, the live area erased.
  EXPECT_EQ(host_->terminalSettings(), host_->initialSettings());
  // The host wrote these before it stopped; the test's reader may take a moment to have them.
  EXPECT_TRUE(eventually([&] { return host_->stdoutText().substr(from).ends_with("\033[J\033[?2004l"); }))
      << host_->stdoutText().substr(from);

  from = outputSize();
  ASSERT_TRUE(host_->sendSignal(SIGCONT));
  // After SIGCONT the host turns bracketed paste back on, redraws the status line and sets the
  // same raw settings it had.
  ASSERT_TRUE(seen("\033[?2004h", from)) << host_->stdoutText().substr(from);
  ASSERT_TRUE(seen(kWaitingLine, from)) << host_->stdoutText().substr(from);
  EXPECT_EQ(host_->terminalSettings(), raw);
  EXPECT_NE(processState(host_->pid()), 'T');

  type("\x1astill here\r");  // ctrl+z is a key again, and ignored
  std::optional<std::string> reply = relay_.waitForReply("w", 15s);
  ASSERT_TRUE(reply) << host_->stdoutText();
  EXPECT_NE(reply->find("=== [USER MESSAGE] ===\\nstill here\\n"), std::string::npos) << *reply;
  EXPECT_NE(processState(host_->pid()), 'T');
  // Offset taken after the answered line, so "Interrupted" must come from this ctrl+c.
  size_t keys = outputSize();
  type("\x03");  // ctrl+c is a key again, not a signal
  ASSERT_TRUE(seen("Interrupted", keys)) << host_->stdoutText().substr(keys);
  type("\x04");
  expectDetachedWithSettingsBack();
}

TEST_F(Terminal, UnderAShellTheHostStopsServesInTheBackgroundAndComesBackWithFg) {
  home_.makeDir("app");
  // Bash with no startup files or line editing, interactive so it does job control, and with a
  // fixed prompt to wait for.
  HostProcess shell({"--norc", "--noprofile", "--noediting", "-i"},
                    HostOptions{.home = home_.path(),
                                .cwd = home_.path("app"),
                                .env = {{"PS1", "shell$ "}},
                                .binary = "/bin/bash",
                                .pty = true});
  auto shown = [&](std::string_view text, size_t from) {
    return shell.waitFor([&](const std::string& out, const std::string&) {
      return lines(out.substr(std::min(from, out.size()))).find(text) != std::string::npos;
    }, 15s);
  };
  ASSERT_TRUE(shown("shell$ ", 0)) << shell.stdoutText();
  // The sh shell prints its own pid and then execs the host in its place, keeping that pid, so the
  // printed number is the host's pid.
  ASSERT_TRUE(shell.writeStdin("sh -c 'echo host pid $$; exec \"$0\" \"$@\"' " QEL_HOST_BINARY " -relay " +
                               relay_.baseUrl() + "\r"));
  ASSERT_TRUE(shown("Waiting for the agent to join\u2026", 0)) << shell.stdoutText();
  std::smatch m;
  std::string out = lines(shell.stdoutText());
  ASSERT_TRUE(std::regex_search(out, m, std::regex("host pid ([0-9]+)"))) << out;
  const pid_t host = std::stoi(m[1]);
  struct Reaper {  // the host is the shell's child, in a group of its own
    pid_t pid;
    ~Reaper() { kill(pid, SIGKILL); }
  } reaper{host};
  // In the foreground the host has put the terminal in raw mode.
  ASSERT_FALSE(cooked(shell.terminalSettings()));

  size_t from = shell.stdoutText().size();
  // The signal goes straight to the host; the shell, seeing its job stop, prints "Stopped".
  ASSERT_EQ(kill(host, SIGTSTP), 0);
  ASSERT_TRUE(shown("Stopped", from)) << shell.stdoutText().substr(from);
  EXPECT_EQ(processState(host), 'T');

  // In the background it keeps serving the agent; the terminal stays the shell's.
  from = shell.stdoutText().size();
  // bg resumes the host without the terminal, so the shell's prompt comes back while the host
  // still answers the relay.
  ASSERT_TRUE(shell.writeStdin("bg\r"));
  ASSERT_TRUE(shown("shell$ ", from)) << shell.stdoutText().substr(from);
  relay_.enqueue(LoopbackRelay::requestJson("p", "ping"));
  std::optional<std::string> reply = relay_.waitForReply("p", 15s);
  ASSERT_TRUE(reply) << shell.stdoutText();
  EXPECT_NE(reply->find("pong"), std::string::npos);
  EXPECT_NE(processState(host), 'T');
  // In the background the host leaves the terminal cooked and never turns bracketed paste on.
  EXPECT_TRUE(cooked(shell.terminalSettings()));
  EXPECT_EQ(shell.stdoutText().find("\033[?2004h", from), std::string::npos);

  // The wait is queued before fg, so the status line redrawn on return shows the waiting state.
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "", 120));
  from = shell.stdoutText().size();
  ASSERT_TRUE(shell.writeStdin("fg\r"));
  ASSERT_TRUE(shown("\033[?2004h", from)) << shell.stdoutText().substr(from);
  ASSERT_TRUE(shown(kWaitingLine, from)) << shell.stdoutText().substr(from);
  EXPECT_FALSE(cooked(shell.terminalSettings()));
  ASSERT_TRUE(shell.writeStdin("back in front\r"));
  reply = relay_.waitForReply("w", 15s);
  ASSERT_TRUE(reply) << shell.stdoutText();
  EXPECT_NE(reply->find("back in front"), std::string::npos) << *reply;

  from = shell.stdoutText().size();
  // Once the host exits, its /proc entry goes away and processState returns '?'.
  ASSERT_TRUE(shell.writeStdin("\x04"));  // detach: the shell's prompt and settings come back
  ASSERT_TRUE(shown("shell$ ", from)) << shell.stdoutText().substr(from);
  EXPECT_TRUE(eventually([&] { return processState(host) == '?'; }));
  EXPECT_TRUE(cooked(shell.terminalSettings()));
  EXPECT_TRUE(shell.writeStdin("exit\r"));
  EXPECT_EQ(shell.waitExit(15s), 0) << shell.stdoutText();
}

TEST_F(Terminal, ResizeRedrawsToTheNewWidth) {
  startTerminal();
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "", 60));
  ASSERT_TRUE(seen(kWaitingLine)) << host_->stdoutText();
  size_t from = outputSize();
  // At 40 columns the line is cut to 39: the 38 characters up to "f" plus the ellipsis.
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
  // ESC[200~ and ESC[201~ mark a paste; Enters inside it become new lines in the draft instead of
  // sending, so no reply exists yet.
  type("\x1b[200~first\rsecond\r\x1b[201~");
  ASSERT_TRUE(seen("> first\n  second\n  ")) << host_->stdoutText();
  EXPECT_EQ(relay_.replies().size(), 0u);
  // The Enter after the paste sends all three lines as one message.
  type("third\r");
  std::optional<std::string> reply = relay_.waitForReply("w", 15s);
  ASSERT_TRUE(reply) << host_->stdoutText();
  EXPECT_NE(reply->find("=== [USER MESSAGE] ===\\nfirst\\nsecond\\nthird\\n"), std::string::npos) << *reply;
}

TEST_F(Terminal, HeadlessLeavesTheTerminalAlone) {
  // Headless, the host never takes the terminal out of the settings it found.
  start({"-headless"});
  // Polling, the host takes signals in its watcher.
  ASSERT_TRUE(relay_.waitForCalls("/v1/host/next", 1, 15s)) << host_->stdoutText();
  EXPECT_EQ(host_->terminalSettings(), host_->initialSettings());
  ASSERT_TRUE(host_->sendSignal(SIGTERM));
  EXPECT_EQ(host_->waitExit(15s), 0) << host_->stdoutText();
  EXPECT_EQ(host_->terminalSettings(), host_->initialSettings());
  // No bracketed-paste sequence is written at all, neither on nor off.
  EXPECT_EQ(host_->stdoutText().find("\033[?2004"), std::string::npos);
}

}  // namespace
}  // namespace qel::testing
