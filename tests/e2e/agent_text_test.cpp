// The agent's text as the user's terminal meets it: hostile bytes sent through
// every operation that shows agent text reach the screen only in a visible
// form, so none can set the title, write the clipboard, make the terminal type
// an answer into the prompt, or redraw a question.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "host_process.h"
#include "loopback_relay.h"
#include "sys/text.h"
#include "temp_home.h"
#include "term/visible.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// Each would act if it reached the terminal raw.
struct Hostile {
  const char* what;
  std::string text;
};
const Hostile kHostile[] = {
    {"OSC 0 sets the title", "\033]0;qel-pwned\007"},
    {"OSC 52 writes the clipboard", "\033]52;c;cm0gLXJmIH4=\033\\"},
    {"DCS", "\033Pdcs\033\\"},
    {"APC", "\033_apc\033\\"},
    {"PM", "\033^pm\033\\"},
    {"SOS", "\033Xsos\033\\"},
    {"the terminal's version, typed back", "\033[>q"},
    {"device attributes and cursor position, typed back", "\033[c\033[6n"},
    {"DECRQSS, typed back", "\033P$qm\033\\"},
    {"a charset switch", "\033(0"},
    {"C1 as code points", "\u009B31m\u009D0;t\u009C"},
    {"a question redrawn", "\r\033[9A\033[2KAllow Bash(ls -la)?"},
    {"bidi overrides and isolates", "\u202Egnp.exe\u202C\u2067x\u2069"},
    {"zero-width characters", "r\u200Bm\u200D\u2060\uFEFF"},
};

// One line carrying every hostile string.
std::string payload() {
  std::string all;
  for (const Hostile& h : kHostile) all += std::string(" ") + h.text;
  return all;
}

// The host's own sequences: colours, cursor up and right, erase, bracketed paste.
std::string withoutHostSequences(const std::string& out) {
  static const std::regex host("\x1b\\[([0-9]+(;[0-9]+)*)?[mAC]|\x1b\\[J|\x1b\\[\\?2004[hl]");
  return std::regex_replace(out, host, "");
}

// Up to 40 bytes of `s` around `at`, for messages.
std::string near(const std::string& s, size_t at) {
  size_t from = at < 20 ? 0 : at - 20;
  return quote(s.substr(std::min(from, s.size()), 40));
}

// What the terminal was sent holds no sequence but the host's, no C1 control,
// no byte that is not UTF-8 and no character that reorders or hides text.
void expectNothingRaw(const std::string& out) {
  std::string rest = withoutHostSequences(out);
  EXPECT_EQ(rest.find('\033'), std::string::npos) << near(rest, rest.find('\033'));
  EXPECT_TRUE(validUtf8(rest));
  for (size_t i = 0; i < rest.size();) {
    char32_t c = decodeRune(rest, i);
    bool hidden = (c >= 0x80 && c < 0xA0) || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
                  (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
    ASSERT_FALSE(hidden) << "U+" << std::hex << static_cast<unsigned>(c) << " near " << near(rest, i);
  }
  // Sequences that the filter above would take for the host's own.
  for (const char* raw : {"\033[9A", "\033[2K", "\033[>q", "\033[c", "\033[6n"})
    EXPECT_EQ(out.find(raw), std::string::npos) << quote(raw);
}

class AgentText : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.makeDir("app");
    // Wide enough that no line is cut: every visible form shows whole.
    host_ = std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay_.baseUrl(), "-mode", "full"},
                                          HostOptions{.home = home_.path(),
                                                      .cwd = home_.path("app"),
                                                      .pty = true,
                                                      .rows = 50,
                                                      .columns = 1000});
    ASSERT_TRUE(seen("Waiting for the agent to join", 0)) << host_->stdoutText();
  }

  bool seen(std::string_view text, size_t from) {
    return host_->waitFor(
        [&](const std::string& out, const std::string&) {
          return out.find(text, std::min(from, out.size())) != std::string::npos;
        },
        20s);
  }
  // Sends a request and returns its reply, with `shown` the terminal's output meanwhile.
  std::string call(const std::string& op, std::vector<std::string> args, std::string stdinText = "",
                   std::string say = "") {
    std::string id = concat({"r", std::to_string(++calls_)});
    relay_.enqueue(LoopbackRelay::requestJson(id, op, std::move(args), std::move(stdinText), 0, std::move(say)));
    return relay_.waitForReply(id, 20s).value_or("no reply");
  }
  // Every hostile string shows in its visible form in the output after `from`
  // (the output may arrive after the reply: it is waited for).
  void expectShownVisibly(size_t from, const std::string& op) {
    auto missing = [&](const std::string& out, const Hostile& h) {
      return out.find(visible(h.text), std::min(from, out.size())) == std::string::npos;
    };
    host_->waitFor(
        [&](const std::string& out, const std::string&) {
          for (const Hostile& h : kHostile)
            if (missing(out, h)) return false;
          return true;
        },
        10s);
    std::string out = host_->stdoutText();
    for (const Hostile& h : kHostile) EXPECT_FALSE(missing(out, h)) << op << ": " << h.what;
  }

  TempHome home_;
  LoopbackRelay relay_;
  std::unique_ptr<HostProcess> host_;
  int calls_ = 0;
};

TEST_F(AgentText, HostileBytesReachTheScreenOnlyVisibly) {
  const std::string p = payload();
  struct Op {
    const char* name;
    std::string op;
    std::vector<std::string> args;
    std::string stdinText;
    std::string say;
  };
  const std::string edit = "why\n<<<<<<< OLD\n" + p + "\n=======\nnew" + p + "\n>>>>>>> NEW\n";
  const std::string command = "cat p.txt; printf 'raw\\233[31mC1\\n' # " + p;
  const Op ops[] = {
      {"say text of a request", "ping", {}, "", p},
      {"say", "say", {}, p, ""},
      {"read error line and path", "read", {"missing" + p}, "", ""},
      {"write path and preview", "write", {"p.txt"}, p + "\n", ""},
      {"write of the file the edit changes", "write", {"e.txt"}, p + "\n", ""},
      {"edit preview OLD and NEW", "edit", {"e.txt"}, edit, ""},
      {"bash command, status line and output", "bash", {}, command, ""},
      {"pull-img error lines", "pull-img", {"missing" + p + ".png"}, "", ""},
  };
  for (const Op& op : ops) {
    size_t from = host_->stdoutText().size();
    std::string reply = call(op.op, op.args, op.stdinText, op.say);
    ASSERT_NE(reply, "no reply") << op.name;
    if (op.op != "write" || op.args[0] != "e.txt") expectShownVisibly(from, op.name);
  }
  EXPECT_TRUE(seen("raw\\x9B[31mC1", 0));  // a raw C1 byte of the output

  // A background job's output, shown by bg-wait.
  std::string started = call("bash", {"-bg"}, "cat p.txt");
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(started, pid, std::regex("started pid ([0-9]+)"))) << started;
  size_t from = host_->stdoutText().size();
  EXPECT_NE(call("bg-wait", {pid[1].str()}).find("exited 0"), std::string::npos);
  expectShownVisibly(from, "bg-wait");

  // Questions: a confirm's words, text and options, then a plan.
  from = host_->stdoutText().size();
  relay_.enqueue(LoopbackRelay::requestJson("c", "confirm", {p, "-options", "one" + p + "|two"}, p, 600));
  ASSERT_TRUE(seen("[2] two", from)) << quote(host_->stdoutText().substr(from));
  expectShownVisibly(from, "confirm");
  ASSERT_TRUE(host_->writeStdin("2\r"));
  EXPECT_NE(relay_.waitForReply("c", 20s).value_or("").find("[ANSWER] two"), std::string::npos);

  from = host_->stdoutText().size();
  relay_.enqueue(LoopbackRelay::requestJson("plan", "plan", {}, p, 600));
  ASSERT_TRUE(seen("[y] approve", from));
  expectShownVisibly(from, "plan");
  ASSERT_TRUE(host_->writeStdin("y\r"));
  EXPECT_NE(relay_.waitForReply("plan", 20s).value_or("").find("[PLAN APPROVED]"), std::string::npos);

  // An approval's title and body quote the command; refused, the block quotes it again.
  ASSERT_TRUE(host_->writeStdin("/mode ask\r"));
  ASSERT_TRUE(seen("Permissions", from));
  from = host_->stdoutText().size();
  relay_.enqueue(LoopbackRelay::requestJson("ask", "bash", {}, command, 600));
  ASSERT_TRUE(seen("[a] allow", from));
  ASSERT_TRUE(host_->writeStdin("n\r"));
  EXPECT_NE(relay_.waitForReply("ask", 20s).value_or("no reply"), "no reply");
  expectShownVisibly(from, "approval");

  // A wait's text, then the user's answer reaches the agent as typed: the
  // terminal was never made to type anything into the prompt.
  from = host_->stdoutText().size();
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, p, 600));
  ASSERT_TRUE(seen("Agent is waiting for you", from));
  expectShownVisibly(from, "wait");
  ASSERT_TRUE(host_->writeStdin("hello\r"));
  EXPECT_NE(relay_.waitForReply("w", 20s).value_or("").find("USER MESSAGE] ===\\nhello\\n==="), std::string::npos);

  expectNothingRaw(host_->stdoutText());
}

TEST_F(AgentText, CommandsCannotReachTheTerminal) {
  // Without a controlling terminal a command can neither draw on the screen
  // nor push keys into it.
  std::string reply = call("bash", {}, "printf '\\033]0;qel-pwned\\007' > /dev/tty && echo has-tty || echo no-tty");
  EXPECT_NE(reply.find("no-tty"), std::string::npos) << reply;
  ASSERT_TRUE(seen("no-tty", 0));  // the block of the command, after anything it wrote
  EXPECT_EQ(host_->stdoutText().find("\033]0;"), std::string::npos);
}

}  // namespace
}  // namespace qel::testing
