/*
 * Table-driven tests of parseCommandLine. The first test checks, for each accepted command, the
 * op, the forwarded arguments, the stdin text or the readsStdin flag, the request timeout and the
 * total wait. The second covers join's address clean-up, help and version, and the third checks
 * that each bad input fails with a one-line kInvalidArgument starting with the expected text.
 */
#include "agent/command_line.h"

#include <gtest/gtest.h>

namespace qel::agent {
namespace {

using Words = std::vector<std::string>;

TEST(QelCommandLine, BuildsTheRequestAndItsTimeLimit) {
  // One accepted command line and everything the resulting Invocation must carry.
  struct Case {
    Words args;
    std::string op;
    Words requestArgs;
    std::string stdinText;
    bool readsStdin;
    int64_t timeout;  // the request's
    int64_t limit;    // how long qel waits, in seconds
  };
  // Each limit is the build's estimate plus the 30 s margin. For example, "bash -bg -timeout 9999"
  // gives 300 for approval, 0 for the background run, 30 and 30, which is 360. A stdin text is
  // empty whenever readsStdin is true.
  const Case cases[] = {
      // Quick operations: 30 s for the host and 30 s for the trip.
      {{"read", "a.txt:1-5", "-limit", "3"}, "read", {"a.txt:1-5", "-limit", "3"}, "", false, 0, 60},
      {{"context"}, "context", {}, "", false, 0, 60},
      {{"ping"}, "ping", {}, "", false, 0, 60},
      {{"pull-img", "-max", "800", "shot.png"}, "pull-img", {"-max", "800", "shot.png"}, "", false, 0, 60},
      {{"say", "working", "on", "it"}, "say", {}, "working on it", false, 0, 60},
      {{"say"}, "say", {}, "", true, 0, 60},
      {{"bye", "done"}, "bye", {}, "done", false, 0, 60},
      // Changes may wait up to 300 s for the user's approval.
      {{"write", "a.txt"}, "write", {"a.txt"}, "", true, 315, 360},
      {{"edit", "a.txt"}, "edit", {"a.txt"}, "", true, 315, 360},
      {{"bash", "ls", "-la"}, "bash", {}, "ls -la", false, 315, 660},
      {{"bash", "-timeout", "5", "--", "-x"}, "bash", {"-timeout", "5"}, "-x", false, 315, 365},
      {{"bash", "-bg", "-timeout", "9999"}, "bash", {"-bg", "-timeout", "9999"}, "", true, 315, 360},
      {{"bash", "-timeout", "9999"}, "bash", {"-timeout", "9999"}, "", true, 315, 900},
      {{"bg-wait"}, "bg-wait", {}, "", false, 0, 180},
      {{"bg-wait", "-timeout", "10", "42"}, "bg-wait", {"-timeout", "10", "42"}, "", false, 0, 70},
      // The user's answer: wait's own 240 s unless a timeout is given (less 15 s, at least 30 s).
      {{"wait"}, "wait", {}, "", false, 0, 300},
      {{"wait", "done,", "what", "next?"}, "wait", {}, "done, what next?", false, 0, 300},
      {{"wait", "-timeout", "100", "hi"}, "wait", {}, "hi", false, 100, 145},
      {{"wait", "-timeout", "5"}, "wait", {}, "", false, 5, 90},
      {{"plan"}, "plan", {}, "", true, 300, 345},
      {{"plan", "-timeout", "600", "step", "1"}, "plan", {}, "step 1", false, 600, 645},
      {{"confirm", "-options", "a|b", "Which?"}, "confirm", {"-options", "a|b", "Which?"}, "", false, 300, 345},
      {{"confirm", "-options", "a|b"}, "confirm", {"-options", "a|b"}, "", true, 300, 345},
      {{"-max-wait", "7", "wait"}, "wait", {}, "", false, 0, 7},
      {{"-v", "-max-wait", "7", "-v", "wait"}, "wait", {}, "", false, 0, 7},
  };
  for (const Case& c : cases) {
    // The printed arguments name the failing case in each message.
    std::string name = ::testing::PrintToString(c.args);
    Result<Invocation> inv = parseCommandLine(c.args);
    ASSERT_TRUE(inv.ok()) << name << ": " << inv.status().message();
    EXPECT_EQ(inv->kind, Invocation::Kind::kRequest) << name;
    EXPECT_EQ(inv->request.op, c.op) << name;
    EXPECT_EQ(inv->request.args, c.requestArgs) << name;
    EXPECT_EQ(inv->request.stdinText, c.stdinText) << name;
    EXPECT_EQ(inv->readsStdin, c.readsStdin) << name;
    EXPECT_EQ(inv->request.timeout, c.timeout) << name;
    EXPECT_EQ(inv->limit.count(), c.limit) << name;
  }
}

TEST(QelCommandLine, JoinHelpAndVersion) {
  // The trailing slash is stripped but the path after the host is kept.
  Result<Invocation> inv = parseCommandLine({"join", "http://127.0.0.1:8080/ack/qel/", "K7"});
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->kind, Invocation::Kind::kJoin);
  EXPECT_EQ(inv->relay, "http://127.0.0.1:8080/ack/qel");
  EXPECT_EQ(inv->code, "K7");

  // No arguments, -h, --help and the word help all give kHelp.
  for (const Words& args : {Words{}, Words{"-h"}, Words{"--help"}, Words{"help"}}) {
    inv = parseCommandLine(args);
    ASSERT_TRUE(inv.ok());
    EXPECT_EQ(inv->kind, Invocation::Kind::kHelp);
  }
  inv = parseCommandLine({"-version"});
  ASSERT_TRUE(inv.ok());
  EXPECT_EQ(inv->kind, Invocation::Kind::kVersion);
  // The usage text is built from the command table, so a table synopsis must appear in it.
  EXPECT_NE(usageText().find("bash [-bg] [-timeout N] [SCRIPT]"), std::string::npos);
}

TEST(QelCommandLine, RejectsBadInputWithOneLineNamingTheCommand) {
  struct Case {
    Words args;
    std::string message;
  };
  // These cases cover global options, join, and the errors of each build function.
  const Case cases[] = {
      {{"frobnicate"}, "qel: unknown command frobnicate"},
      {{"-x", "wait"}, "qel: unknown option -x"},
      {{"-max-wait", "0", "wait"}, "qel: -max-wait needs"},
      {{"-max-wait"}, "qel: -max-wait needs"},
      {{"join", "http://r"}, "qel join: usage"},
      {{"join", "relay.example", "K7"}, "qel join: the relay is an http:// or https:// address"},
      {{"write"}, "qel write: name the file"},
      {{"edit"}, "qel edit: name the file"},
      {{"read"}, "qel read: name at least one file"},
      {{"pull-img"}, "qel pull-img: name at least one file"},
      {{"bash", "-timeout"}, "qel bash: -timeout needs a whole number"},
      {{"bash", "-timeout", "soon", "ls"}, "qel bash: -timeout needs a whole number"},
      {{"bg-wait", "abc"}, "qel bg-wait: not a process id: abc"},
      {{"bg-wait", "-timeout"}, "qel bg-wait: -timeout needs"},
      {{"wait", "-timeout", "1.5"}, "qel wait: -timeout needs"},
      {{"context", "x"}, "qel context: takes no arguments"},
  };
  for (const Case& c : cases) {
    Result<Invocation> inv = parseCommandLine(c.args);
    ASSERT_FALSE(inv.ok()) << ::testing::PrintToString(c.args);
    EXPECT_EQ(inv.status().code(), Code::kInvalidArgument);
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the expected text.
    EXPECT_EQ(inv.status().message().rfind(c.message, 0), 0u) << inv.status().message();
    // Each failure must fit on one line.
    EXPECT_EQ(inv.status().message().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace qel::agent
