/*
 * Tests the read operation end to end. splitRange and parseReadArgs are checked alone through case
 * tables, and the ReadTest fixture runs read in a temporary folder. Each test shares one ReadMemo
 * across its calls, so earlier reads change what later ones print. Expected output is built with
 * numbered, which writes the same six-column number and tab prefix as the reply. The cases cover
 * clamping and footers, the unchanged memo and -force, headers and failures, folder listings,
 * sockets and pipes, the output bound, and reads that cross chunk boundaries in a large file.
 */
#include "ops/read.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include "sys/text.h"
#include "temp_home.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// A working folder for one test, removed afterwards.
class ReadTest : public ::testing::Test {
 protected:
  // Relative paths in a request resolve against this temporary folder, so a plain "ten" names the
  // file put there.
  void SetUp() override { dir_ = temp_.path(); }

  std::string put(const std::string& name, const std::string& data) {
    // The returned absolute path serves tests that touch the file directly, as with utimensat.
    EXPECT_TRUE(temp_.write(name, data)) << name;
    return temp_.path(name);
  }
  OpResult run(std::vector<std::string> args, size_t bound = kReadReplyBound) {
    // Every call shares memo_, so a second read of the same range within one test can come back as
    // unchanged.
    return read(args, dir_, memo_, bound);
  }

  testing::TempHome temp_;
  std::string dir_;
  ReadMemo memo_;
};

// Expected text for lines from..to, 1-based indexes into `lines`; from 3 to 4 of kTen gives "
// 3\tl3\n     4\tl4\n".
std::string numbered(int from, int to, const std::vector<std::string>& lines) {
  std::string out;
  for (int k = from; k <= to; ++k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%6d\t", k);
    out += buf + lines[static_cast<size_t>(k - 1)] + "\n";
  }
  return out;
}

std::string tenLines() {
  std::string s;
  for (int i = 1; i <= 10; ++i) s += concat({"l", std::to_string(i), "\n"});
  return s;
}

const std::vector<std::string> kTen = {"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9", "l10"};

TEST(SplitRange, TakesOnlyTheLastSuffix) {
  struct Case {
    std::string arg;
    bool matches;
    std::string path;
    int64_t first, last;
  };
  // The greedy path group keeps earlier colons, even an earlier range such as ":1-2". Digit runs
  // beyond 64 bits saturate to INT64_MAX and leading zeros drop away. A sign, a missing number,
  // trailing text, a newline or a non-ASCII digit leaves the argument without a range.
  const Case cases[] = {
      {"a.txt:3-9", true, "a.txt", 3, 9},
      {"a:b:3-9", true, "a:b", 3, 9},
      {"dir with space/x:1-2:5-6", true, "dir with space/x:1-2", 5, 6},
      {":1-2", true, "", 1, 2},
      {"a:99999999999999999999-1", true, "a", INT64_MAX, 1},
      {"a:1-99999999999999999999999999999", true, "a", 1, INT64_MAX},
      {"a:007-010", true, "a", 7, 10},
      {"a.txt", false, "", 0, 0},
      {"a:-3-9", false, "", 0, 0},
      {"a:3-", false, "", 0, 0},
      {"a:3-9:", false, "", 0, 0},
      {"a:3-9\n", false, "", 0, 0},  // a final newline is not the end of the range
      {"a\nb:3-9", false, "", 0, 0},
      {"a:\u0663-9", false, "", 0, 0},  // only ASCII digits
  };
  for (const Case& c : cases) {
    std::optional<PathRange> r = splitRange(c.arg);
    ASSERT_EQ(r.has_value(), c.matches) << c.arg;
    if (!r) continue;
    EXPECT_EQ(r->path, c.path) << c.arg;
    EXPECT_EQ(r->first, c.first) << c.arg;
    EXPECT_EQ(r->last, c.last) << c.arg;
  }
}

TEST(ParseReadArgs, ReportsArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each option value must be a whole decimal, so spaces, empty text, letters and
  // 9223372036854775808 fail. Options with no path give the usage text, and an option at the end
  // without its value is its own error.
  const Case cases[] = {
      {{}, "usage: read <path>[:start-end]..."},
      {{"-force"}, "usage: read <path>[:start-end]..."},
      {{"-offset", "3"}, "usage: read <path>[:start-end]..."},
      {{"-offset"}, "-offset needs a value"},
      {{"a", "-limit"}, "-limit needs a value"},
      {{"-limit", "ten", "a"}, "bad number ten"},
      {{"-limit", " 5", "a"}, "bad number  5"},
      {{"-limit", "", "a"}, "bad number "},
      {{"-limit", "5x", "a"}, "bad number 5x"},
      {{"-offset", "9223372036854775808", "a"}, "bad number 9223372036854775808"},
      {{"-offset", "-", "a"}, "bad number -"},
      {{"-offset", "x", "-limit"}, "bad number x"},  // the first error wins
  };
  for (const Case& c : cases) {
    Result<ReadArgs> r = parseReadArgs(c.args);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.status().message(), c.error);
  }
}

TEST(ParseReadArgs, OptionsAnywhereApplyToPathsWithoutRanges) {
  Result<ReadArgs> r = parseReadArgs({"a", "-offset", "5", "b:1-2", "-limit", "3", "-x", "-offset", "+7"});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->targets.size(), 3u);
  EXPECT_EQ(r->targets[0].path, "a");
  EXPECT_EQ(r->targets[0].first, 7);
  EXPECT_EQ(r->targets[0].last, 9);
  EXPECT_EQ(r->targets[1].path, "b");
  EXPECT_EQ(r->targets[1].first, 1);
  EXPECT_EQ(r->targets[1].last, 2);
  EXPECT_EQ(r->targets[2].path, "-x");
  EXPECT_FALSE(r->force);

  // The default limit of 2000 from offset -3 gives last -3 + 2000 - 1 = 1996; the negative first
  // line is kept as requested.
  Result<ReadArgs> d = parseReadArgs({"-force", "a", "-offset", "-3"});
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->force);
  EXPECT_EQ(d->targets[0].first, -3);
  EXPECT_EQ(d->targets[0].last, 1996);

  // The value after -offset is taken whatever it looks like.
  Result<ReadArgs> v = parseReadArgs({"-offset", "-5", "-limit", "-2", "f"});
  ASSERT_TRUE(v.ok());
  // -5 + -2 - 1 = -8.
  EXPECT_EQ(v->targets[0].last, -8);

  // offset + limit beyond 64 bits stays at the largest value instead of wrapping.
  Result<ReadArgs> big = parseReadArgs({"-offset", "2", "-limit", "9223372036854775807", "f"});
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->targets[0].last, INT64_MAX);
  // INT64_MIN plus -1 overflows downward, so the last line stays at INT64_MIN.
  Result<ReadArgs> small = parseReadArgs({"-offset", "-9223372036854775808", "-limit", "-1", "f"});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->targets[0].last, INT64_MIN);
}

TEST_F(ReadTest, PrintsNumberedLinesWithOrWithoutAFinalNewline) {
  put("a.txt", "one\ntwo\nthree\n");
  // A last line without a newline gets one added, so both files print alike.
  put("b.txt", "one\ntwo\nthree");
  std::string want = numbered(1, 3, {"one", "two", "three"});
  EXPECT_EQ(run({"a.txt"}).output, want);
  OpResult b = run({"b.txt"});
  EXPECT_EQ(b.output, want);
  EXPECT_EQ(b.exitCode, 0);
}

TEST_F(ReadTest, RangesClampAndTheFooterFollowsTheRequestedLastLine) {
  put("ten", tenLines());
  put("empty", "");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::string footer = "... (10 lines total)\n";
  const Case cases[] = {
      {{"empty"}, ""},
      {{"ten", "-limit", "0"}, footer},
      {{"ten:0-2"}, numbered(1, 2, kTen) + footer},
      {{"ten:8-5"}, footer},
      {{"ten:5-100"}, numbered(5, 10, kTen)},
      {{"ten:3-10"}, numbered(3, 10, kTen)},
      {{"ten:3-9"}, numbered(3, 9, kTen) + footer},
      {{"ten:11-20"}, ""},
      {{"-offset", "9", "ten"}, numbered(9, 10, kTen)},
      {{"-offset", "-5", "-limit", "7", "ten"}, numbered(1, 1, kTen) + footer},
      {{"-offset", "2", "-limit", "9223372036854775807", "ten"}, numbered(2, 10, kTen)},
      {{"ten:1-99999999999999999999"}, numbered(1, 10, kTen)},
      {{"ten:99999999999999999999-99999999999999999999"}, ""},
  };
  for (const Case& c : cases) {
    // A fresh memo for each case, so no case is answered as unchanged because of an earlier one.
    ReadMemo fresh;
    OpResult r = read(c.args, dir_, fresh);
    EXPECT_EQ(r.output, c.want) << c.args[0];
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST_F(ReadTest, KeepsCarriageReturnsBinaryBytesAndOddPaths) {
  put("crlf.txt", "a\r\nb\r\n");
  // Bytes pass through untouched: "\r" stays before the newline.
  EXPECT_EQ(run({"crlf.txt"}).output, "     1\ta\r\n     2\tb\r\n");
  std::string binary("\x00\x01\xff\xfe\n\x00", 6);
  put("bin", binary);
  // 21 bytes: two 7-byte prefixes, 5 bytes of line one, and line two's NUL with its added newline.
  EXPECT_EQ(run({"bin"}).output, std::string("     1\t\x00\x01\xff\xfe\n     2\t\x00\n", 21));
  put("my dir/a:b.txt", "x\ny\nz\n");
  // Only the last range suffix is split, so the colon inside the file name survives; without a
  // suffix the whole argument is the path.
  EXPECT_EQ(run({"my dir/a:b.txt:2-3"}).output, "     2\ty\n     3\tz\n");
  EXPECT_EQ(run({"my dir/a:b.txt"}).output, "     1\tx\n     2\ty\n     3\tz\n");
}

TEST_F(ReadTest, SparesAnUnchangedRangeUntilTheFileChangesOrForce) {
  std::string p = put("ten", tenLines());
  const std::string unchanged = "[unchanged since your last read of this range; use -force to reprint]\n";
  EXPECT_EQ(run({"ten:1-3"}).output, numbered(1, 3, kTen) + "... (10 lines total)\n");
  // Same key and the same mtime/size stamp, so the lines are not printed again.
  EXPECT_EQ(run({"ten:1-3"}).output, unchanged);
  // 2-3 is a different key, so it prints even though its lines were just shown.
  EXPECT_EQ(run({"ten:2-3"}).output, numbered(2, 3, kTen) + "... (10 lines total)\n");
  EXPECT_EQ(run({"-force", "ten:1-3"}).output, numbered(1, 3, kTen) + "... (10 lines total)\n");
  // A plain read and lines 1-2000 share a key: the numbers as requested.
  EXPECT_EQ(run({"ten"}).output, numbered(1, 10, kTen));
  EXPECT_EQ(run({dir_ + "/ten:1-2000"}).output, unchanged);
  // The added line changes the size and so the stamp.
  put("ten", tenLines() + "l11\n");
  EXPECT_EQ(run({"ten:1-3"}).output, numbered(1, 3, kTen) + "... (11 lines total)\n");
  // Same size, other modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 5}};
  // Only the modification time changes (access is left by UTIME_OMIT); the size stays, yet the
  // stamp differs.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  EXPECT_EQ(run({"ten:1-3"}).output, numbered(1, 3, kTen) + "... (11 lines total)\n");
  EXPECT_EQ(run({"ten:1-3"}).output, unchanged);
}

TEST_F(ReadTest, SeveralPathsGetHeadersAndAFailureMarksTheWhole) {
  put("b.txt", "bee\n");
  // With two paths each gets a "==> path <==" header. The failed stat prints its error in place
  // and the next path is still read, while the exit code becomes 1.
  OpResult r = run({"missing", "b.txt"});
  EXPECT_EQ(r.output, "==> " + dir_ + "/missing <==\nerror: stat " + dir_ +
                          "/missing: no such file or directory\n==> " + dir_ + "/b.txt <==\n     1\tbee\n");
  EXPECT_EQ(r.exitCode, 1);
  OpResult one = run({"missing"});
  EXPECT_EQ(one.output, "error: stat " + dir_ + "/missing: no such file or directory\n");
  EXPECT_EQ(one.exitCode, 1);
  put("file", "x\n");
  // A file used as a folder fails stat with "not a directory".
  EXPECT_EQ(run({"file/below"}).output, "error: stat " + dir_ + "/file/below: not a directory\n");
}

TEST_F(ReadTest, ListsFoldersWhateverTheRange) {
  put("d/b.txt", "");
  put("d/a.txt", "");
  put("d/sub/x", "");
  put("d/a-z", "");
  // The link is listed without "/" because only real folders get it. The sort ignores that "/", so
  // "sub/" sorts as "sub", and "-" sorting before "." puts a-z ahead of a.txt.
  fs::create_directory_symlink(dir_ + "/d/sub", dir_ + "/d/link");
  const std::string want = "a-z\na.txt\nb.txt\nlink\nsub/\n";
  EXPECT_EQ(run({"d"}).output, want);
  // Folders bypass both the range and the memo, so every request lists the same entries.
  EXPECT_EQ(run({"d:2-3", "-force"}).output, want);
  EXPECT_EQ(run({"-offset", "3", "-limit", "0", "d"}).output, want);
  EXPECT_EQ(run({"d"}).output, want);  // never "unchanged"
  fs::create_directory(dir_ + "/empty");
  OpResult e = run({"empty"});
  EXPECT_EQ(e.output, "");
  EXPECT_EQ(e.exitCode, 0);
}

TEST_F(ReadTest, AFileThatCannotBeOpenedIsReportedAndNotRemembered) {
  // A socket passes stat but cannot be opened, whoever runs the test.
  std::string p = dir_ + "/sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // open fails after swap has stored the stamp; forget removes it, so the second read fails again
  // instead of claiming unchanged.
  OpResult r = run({"sock"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.output.rfind("error: open " + p + ": ", 0), 0u) << r.output;
  EXPECT_EQ(run({"sock"}).output, r.output);  // still the error, not "unchanged"
  ::close(fd);
}

TEST_F(ReadTest, ANamedPipeWithoutWriterReadsAsEmpty) {
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  // The non-blocking open returns at once, and with no writer the read sees end of file: no lines
  // and no error.
  OpResult r = run({"pipe"});
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(ReadTest, CutsAtTheLastWholeLineWithinTheBound) {
  put("ten", tenLines());  // "     1\tl1\n" is 10 bytes, lines 1-9 too; line 10 is 11
  OpResult r = run({"ten"}, 35);
  EXPECT_EQ(r.output, numbered(1, 3, kTen) +
                          "... (output cut at 35 bytes before line 4 of 10 lines total; read on with -offset 4)\n");
  EXPECT_EQ(r.exitCode, 0);
  // The cut range is not remembered: the same read prints again.
  EXPECT_EQ(run({"ten"}, 35).output, r.output);
  EXPECT_EQ(run({"-offset", "4", "ten"}, 35).output.substr(0, 30), numbered(4, 6, kTen));
  // Exactly at the bound, nothing is cut; a last line without newline counts its added one.
  put("two", "ab\ncd");
  // Two 10-byte lines fill exactly 20 bytes, counting the newline added to "cd".
  EXPECT_EQ(run({"two"}, 20).output, "     1\tab\n     2\tcd\n");
  OpResult cut = run({"-force", "two", "ten"}, 50);  // the header takes 33 bytes
  EXPECT_EQ(cut.output, "==> " + dir_ + "/two <==\n     1\tab\n" +
                            "... (output cut at 50 bytes before line 2 of 2 lines total; read on with -offset 2)\n" +
                            "==> " + dir_ + "/ten <==\n... (not read: the reply reached its bound of 50 bytes)\n");
}

// Reads across the chunk boundaries agree with a plain split of the whole text.
TEST_F(ReadTest, StreamingAgreesWithAWholeFileReading) {
  // A fixed seed gives the same text on every run.
  std::mt19937 rng(7);
  std::vector<std::string> lines;
  std::string text;
  // Lines of up to 299 random letters, so many of them straddle two reads.
  while (text.size() < (size_t{5} << 19)) {  // 2.5 MiB: three chunks
    std::string line(rng() % 300, 'x');
    for (char& c : line) c = static_cast<char>('a' + rng() % 26);
    lines.push_back(line);
    text += line + "\n";
  }
  text.pop_back();  // no final newline
  put("big", text);
  int n = static_cast<int>(lines.size());
  std::string footer = "... (" + std::to_string(n) + " lines total)\n";
  // Starts near the beginning, middle and end, with counts that can run past the end so the footer
  // is also checked where it must be left out.
  for (int from : {1, 2, n / 3, n / 2, n - 1}) {
    for (int count : {1, 5, 3000}) {
      int to = std::min(n, from + count - 1);
      // The footer is expected only when the requested last line, from + count - 1, stays below n.
      std::string want = numbered(from, to, lines) + (from + count - 1 < n ? footer : "");
      std::string arg = "big:" + std::to_string(from) + "-" + std::to_string(from + count - 1);
      EXPECT_EQ(run({arg}).output, want) << arg;
    }
  }
  // -limit 0 asks for no lines, so each chunk is only counted and just the total remains.
  EXPECT_EQ(run({"big", "-limit", "0"}).output, footer);
}

}  // namespace
}  // namespace qel
