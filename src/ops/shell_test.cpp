/*
 * Table-driven checks of the shell helpers that need no process: integer and argument parsing,
 * second clamping, wait-status decoding, the shell command's shape, and the head-and-tail
 * OutputBuffer fed through `fed`. Each loop streams its input after a failed expectation, so the
 * failing case is named.
 */
#include "ops/shell.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace qel {
namespace {

// "+" is stripped by hand before from_chars; "+-5" is then refused explicitly. "1e3" parses only
// "1", so the unused tail gives 0, and one past INT64_MAX is out of range, giving 0.
TEST(ParseInteger, AcceptsSignedDecimalsOnly) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"5", 5},   {"+5", 5}, {"-7", -7}, {"0", 0},    {"", 0},      {"abc", 0},   {"5s", 0},
      {" 5", 0},  {"5 ", 0}, {"+-5", 0}, {"++5", 0},  {"-", 0},     {"1e3", 0},   {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(parseInteger(c.text), c.want) << c.text;
}

// INT64_MIN and INT64_MAX land on the 1 and 540 ends; clamping happens in int64_t before the cast,
// so neither overflows.
TEST(ClampSeconds, KeepsOneToFiveHundredForty) {
  struct Case {
    int64_t in;
    int want;
  } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {300, 300}, {540, 540}, {541, 540}, {INT64_MAX, 540}, {INT64_MIN, 1}};
  for (const Case& c : cases) EXPECT_EQ(clampSeconds(c.in), c.want) << c.in;
}

// A negative timeout is kept here because clamping is left to bash. With "-timeout" followed by
// "-bg", the flag is consumed as the value: timeout 0 and no background.
TEST(ParseBashArgs, BackgroundAnywhereAndTheLastTimeoutWins) {
  struct Case {
    std::vector<std::string> args;
    bool background;
    int64_t timeout;
  } cases[] = {
      {{}, false, 300},
      {{"-bg"}, true, 300},
      {{"x", "-bg", "y"}, true, 300},
      {{"-timeout", "10"}, false, 10},
      {{"-timeout", "10", "-timeout", "20"}, false, 20},
      {{"-timeout", "soon"}, false, 0},
      {{"-timeout", "-3"}, false, -3},
      {{"-timeout"}, false, 300},  // last: ignored
      {{"-timeout", "5", "-bg", "-timeout"}, true, 5},
      {{"-timeout", "-bg"}, false, 0},  // the value is taken, whatever it says
  };
  for (const Case& c : cases) {
    BashArgs got = parseBashArgs(c.args);
    EXPECT_EQ(got.background, c.background) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.timeout, c.timeout) << ::testing::PrintToString(c.args);
  }
}

// A trailing "-timeout" has no value, so it falls to the pid branch, where parseInteger gives 0
// and replaces the earlier 42.
TEST(ParseBgWaitArgs, OtherArgumentsArePidsAndATrailingTimeoutIsPidZero) {
  struct Case {
    std::vector<std::string> args;
    int64_t pid;
    int64_t timeout;
  } cases[] = {
      {{}, 0, 120},
      {{"42"}, 42, 120},
      {{"42", "43"}, 43, 120},
      {{"-timeout", "5", "42"}, 42, 5},
      {{"42", "-timeout", "x"}, 42, 0},
      {{"42", "-timeout"}, 0, 120},
      {{"abc"}, 0, 120},
  };
  for (const Case& c : cases) {
    BgWaitArgs got = parseBgWaitArgs(c.args);
    EXPECT_EQ(got.pid, c.pid) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.timeout, c.timeout) << ::testing::PrintToString(c.args);
  }
}

// SIGKILL is 9 and SIGTERM 15, giving 137 and 143. A stop status is neither an exit nor a signal,
// hence -1.
TEST(ExitCode, StatusSignalStopAndFailedWait) {
  struct Case {
    Result<int> waited;
    int want;
  } cases[] = {
      {W_EXITCODE(0, 0), 0},
      {W_EXITCODE(3, 0), 3},
      {W_EXITCODE(255, 0), 255},
      {W_EXITCODE(0, SIGKILL), 137},
      {W_EXITCODE(0, SIGTERM), 143},
      {W_STOPCODE(SIGSTOP), -1},
      {Status(Code::kInternal, "wait: no child processes"), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(exitCode(c.waited), c.want);
}

TEST(ShellCommand, BashInASessionOfItsOwnInTheFolder) {
  Command c = shellCommand("echo hi", "/tmp/w");
  EXPECT_EQ(c.argv, (std::vector<std::string>{"bash", "-c", "echo hi"}));
  EXPECT_EQ(c.dir, "/tmp/w");
  EXPECT_EQ(c.group, Command::Group::kNewSession);
}

// Builds a buffer with the given bound, appends the pieces in order and returns the joined text.
std::string fed(size_t bound, const std::vector<std::string>& pieces) {
  OutputBuffer b(bound);
  for (const std::string& p : pieces) b.append(p);
  return b.text();
}

// With bound 11, the head holds 5 bytes and the tail 6, so "0123456789" plus "a" fills both
// exactly and no note appears.
TEST(OutputBuffer, BelowTheBoundEverythingIsKeptExactly) {
  EXPECT_EQ(fed(10, {}), "");
  EXPECT_EQ(fed(10, {"abc", "", "defg"}), "abcdefg");
  EXPECT_EQ(fed(10, {"0123456789"}), "0123456789");
  EXPECT_EQ(fed(10, {"01234", "56789"}), "0123456789");
  EXPECT_EQ(fed(11, {"0123456789", "a"}), "0123456789a");
}

// Bound 10 gives a 5-byte head and a 5-byte tail. 26 letters leave 26 - 10 = 16 out, whether they
// come at once or in wrapping pieces. Bound 5 gives a head of 2 and a tail of 3.
TEST(OutputBuffer, AboveTheBoundKeepsFirstAndLastHalvesWithOneNoteLine) {
  struct Case {
    size_t bound;
    std::vector<std::string> pieces;
    std::string want;
  } cases[] = {
      // One piece larger than everything.
      {10, {"abcdefghijklmnopqrstuvwxyz"}, "abcde\n[16 bytes of output left out]\nvwxyz"},
      // Small pieces that make the ring wrap several times.
      {10, {"abc", "def", "ghi", "jkl", "mno", "pqr", "stu", "vwx", "yz"}, "abcde\n[16 bytes of output left out]\nvwxyz"},
      // A piece longer than the tail after the head filled.
      {10, {"abcde", "fghijklmnop"}, "abcde\n[6 bytes of output left out]\nlmnop"},
      // Just one byte over.
      {10, {"0123456789", "x"}, "01234\n[1 bytes of output left out]\n6789x"},
      // An odd bound gives the tail the extra byte.
      {5, {"abcdefgh"}, "ab\n[3 bytes of output left out]\nfgh"},
  };
  for (const Case& c : cases) {
    OutputBuffer b(c.bound);
    for (const std::string& p : c.pieces) b.append(p);
    EXPECT_EQ(b.text(), c.want) << ::testing::PrintToString(c.pieces);
  }
}

// Bound 4 gives head "xy" and tail "yz"; 3000 - 4 = 2996 bytes are left out.
TEST(OutputBuffer, TotalCountsEveryByte) {
  OutputBuffer b(4);
  for (int i = 0; i < 1000; ++i) b.append("xyz");
  EXPECT_EQ(b.total(), 3000u);
  EXPECT_EQ(b.text(), "xy\n[2996 bytes of output left out]\nyz");
}

// Exactly 32 MiB fills both 16 MiB halves with nothing left out; one more byte pushes out one byte
// and ends the tail.
TEST(OutputBuffer, DefaultBoundIsThirtyTwoMebibytes) {
  OutputBuffer b;
  std::string mib(1 << 20, 'a');
  for (int i = 0; i < 32; ++i) b.append(mib);
  EXPECT_EQ(b.text().size(), size_t{32} << 20);
  b.append("z");
  std::string t = b.text();
  EXPECT_NE(t.find("\n[1 bytes of output left out]\n"), std::string::npos);
  EXPECT_EQ(t.back(), 'z');
}

}  // namespace
}  // namespace qel
