// Reading, writing and editing files through the loopback relay with the real
// qel-host binary: the replies as the agent gets them, the files left on disk,
// and the activity blocks shown in the terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "loopback_relay.h"
#include "temp_home.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HostOptions;
using testing::HostProcess;
using testing::LoopbackRelay;
using testing::TempHome;
namespace fs = std::filesystem;

// Builds one edit block in the OLD/=======/NEW marker form that the edit op reads from stdin. Each
// side ends with a newline, so OLD and NEW are whole lines, and an empty argument gives an empty
// side: block("", "x") yields "<<<<<<< OLD\n\n=======\nx\n>>>>>>> NEW\n".
std::string block(const std::string& oldText, const std::string& newText) {
  return "<<<<<<< OLD\n" + oldText + "\n=======\n" + newText + "\n>>>>>>> NEW\n";
}

// Resident memory of a process in kB (Linux), 0 when unknown.
long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // rfind with position 0 can only match at the start, so this is a prefix test. std::stol skips
  // the padding after the colon and stops at the " kB" suffix. If the status file cannot be
  // opened, the stream is already failed, the loop never runs and 0 comes back.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Each test gets its own relay and a temporary home with a work folder. run() starts the host
// lazily unless the test has already started it with a wrapper, and requests_ numbers the request
// ids.
class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.listening());
    ASSERT_TRUE(home_.makeDir("work"));
    work_ = home_.path("work");
  }

  // Starts the host; `wrapper` is a shell line run before the host replaces it.
  void startHost(const std::string& wrapper = "") {
    // The host runs with the temporary home as its home and work/ as its current folder, so
    // relative paths in requests resolve under work_.
    HostOptions options{.home = home_.path(), .cwd = work_};
    std::vector<std::string> args{"-relay", relay_.baseUrl(), "-mode", "full"};
    if (!wrapper.empty()) {
      // With a wrapper, the host is launched as /bin/sh -c: the wrapper runs first, then exec
      // replaces the shell with the host binary, passed as $0, keeping the host arguments as $@.
      // Limits that the wrapper sets therefore apply to the host process itself.
      args.insert(args.begin(), {"-c", wrapper + "; exec \"$0\" \"$@\"", options.binary});
      // This is reassigned only after the insert above has copied the host's path into the
      // arguments; in the other order the shell would exec itself.
      options.binary = "/bin/sh";
    }
    host_ = std::make_unique<HostProcess>(args, options);
    // Waits until the host reports its relay connection, so no request is queued before it polls;
    // on timeout both output streams go into the failure message.
    ASSERT_TRUE(host_->waitForStdout("Connected to", 20s)) << host_->stdoutText() << host_->stderrText();
  }

  // Sends one request and returns its reply, which must be valid JSON.
  json run(const std::string& op, std::vector<std::string> args, const std::string& stdinText = "") {
    // Starts the host without a wrapper, so a test that needs one must call startHost before its
    // first request.
    if (!host_) startHost();
    // The ids r1, r2, ... are unique within a test, so waitForReply pairs each reply with its own
    // request.
    std::string id = "r" + std::to_string(++requests_);
    relay_.enqueue(LoopbackRelay::requestJson(id, op, std::move(args), stdinText));
    std::optional<std::string> reply = relay_.waitForReply(id, 60s);
    EXPECT_TRUE(reply.has_value()) << op << "\n" << host_->stdoutText();
    if (!reply) return json::object();
    // Parsing with exceptions off returns a discarded value on bad JSON, so a malformed reply
    // fails one expectation that shows its first 200 bytes.
    json parsed = json::parse(*reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply->substr(0, 200);
    return parsed.is_discarded() ? json::object() : parsed;
  }

  static std::string out(const json& r) { return r.value("output", std::string("<none>")); }
  static int code(const json& r) { return r.value("exit_code", 0); }
  // Waits up to 10 s for the text to appear in the host's terminal output.
  bool shown(const std::string& text) { return host_->waitForStdout(text, 10s); }
  std::string w(const std::string& rel) { return work_ + "/" + rel; }
  std::vector<std::string> names(const std::string& rel) {
    std::vector<std::string> found;
    // The names are sorted because directory_iterator has no set order; names("") lists work_
    // itself.
    for (const auto& e : fs::directory_iterator(w(rel))) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  LoopbackRelay relay_;
  TempHome home_;
  std::string work_;
  std::unique_ptr<HostProcess> host_;
  int requests_ = 0;
};

TEST_F(FileOps, ReadNumbersLinesRemembersRangesAndShowsASummary) {
  ASSERT_TRUE(home_.write("work/a.txt", "one\ntwo\nthree\nfour\n"));
  json r = run("read", {"a.txt:2-3"});
  EXPECT_EQ(out(r), "     2\ttwo\n     3\tthree\n... (4 lines total)\n");
  EXPECT_EQ(code(r), 0);
  EXPECT_TRUE(shown("\u23FA Read(a.txt:2-3)\n  \u23BF  read 2 lines")) << host_->stdoutText();

  // Asking for the same range again, with the file unchanged, returns a notice instead of the
  // lines.
  json again = run("read", {"a.txt:2-3"});
  EXPECT_EQ(out(again), "[unchanged since your last read of this range; use -force to reprint]\n");
  EXPECT_TRUE(shown("\u23BF  unchanged since last read"));
  // -force bypasses the notice and prints exactly what the first read printed.
  EXPECT_EQ(out(run("read", {"-force", "a.txt:2-3"})), out(r));
  // Adding a fifth line changes the file, so the same range prints again with the new total.
  ASSERT_TRUE(home_.write("work/a.txt", "one\ntwo\nthree\nfour\nfive\n"));
  EXPECT_EQ(out(run("read", {"a.txt:2-3"})), "     2\ttwo\n     3\tthree\n... (5 lines total)\n");
  EXPECT_EQ(out(run("read", {"-limit", "1", "a.txt", "-offset", "5"})), "     5\tfive\n");
}

TEST_F(FileOps, ReadReportsEachPathAndListsFolders) {
  ASSERT_TRUE(home_.write("work/b.txt", "bee"));
  ASSERT_TRUE(home_.write("work/d/x.txt", ""));
  ASSERT_TRUE(home_.makeDir("work/d/sub"));
  // Every path gets a ==> header, even a missing one; one failing path makes the exit code 1 while
  // the rest is still printed.
  json r = run("read", {"missing.txt", "b.txt"});
  EXPECT_EQ(out(r), "==> " + w("missing.txt") + " <==\nerror: stat " + w("missing.txt") +
                        ": no such file or directory\n==> " + w("b.txt") + " <==\n     1\tbee\n");
  EXPECT_EQ(code(r), 1);
  // The summary reads the lines, not the headers.
  EXPECT_TRUE(shown("\u23FA Read(missing.txt b.txt)\n  \u23BF  read 1 lines"));
  // A range given on a folder is ignored: the folder's entries are listed in sorted order, with a
  // slash after subfolders.
  json listing = run("read", {"d:5-9"});
  EXPECT_EQ(out(listing), "sub/\nx.txt\n");
  EXPECT_TRUE(shown("\u23BF  listed 2 entries"));
  // Flags without any path give the usage text, with no trailing newline, and exit code 2.
  json usage = run("read", {"-force"});
  EXPECT_EQ(out(usage), "usage: read <path>[:start-end]...");
  EXPECT_EQ(code(usage), 2);
  // A -limit that is not a number is also a usage error with code 2.
  json bad = run("read", {"-limit", "lots", "b.txt"});
  EXPECT_EQ(out(bad), "bad number lots");
  EXPECT_EQ(code(bad), 2);
}

TEST_F(FileOps, ReadHandlesOddPathsHugeNumbersAndBytes) {
  ASSERT_TRUE(home_.write("work/a:b", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n"));
  ASSERT_TRUE(home_.write("work/with space.txt", "x\r\ny\r\n"));
  ASSERT_TRUE(home_.write("work/bad.txt", std::string("ok \xff\xfe end\n") + '\0' + "tail\n"));
  // a:b:3-4 resolves to the file a:b with range 3-4, while a:b alone is read as a path because b
  // is not a range.
  EXPECT_EQ(out(run("read", {"a:b:3-4"})), "     3\t3\n     4\t4\n... (10 lines total)\n");
  EXPECT_EQ(out(run("read", {"a:b:9-99999999999999999999999"})), "     9\t9\n    10\t10\n");
  // An offset past the end prints nothing at all, not even the total.
  EXPECT_EQ(out(run("read", {"-offset", "99999", "a:b"})), "");
  // Combining that offset with a negative limit prints no lines, but the total line does appear.
  EXPECT_EQ(out(run("read", {"-offset", "99999", "-limit", "-99990", "a:b"})), "... (10 lines total)\n");
  // Carriage returns stay inside the lines, and the space in the name needs no quoting because
  // each argument arrives whole.
  EXPECT_EQ(out(run("read", {"with space.txt"})), "     1\tx\r\n     2\ty\r\n");
  // Bytes that are not UTF-8 arrive as U+FFFD in a reply that stays valid JSON.
  json r = run("read", {"bad.txt"});
  EXPECT_EQ(out(r), std::string("     1\tok \uFFFD\uFFFD end\n     2\t") + '\0' + "tail\n");
  EXPECT_EQ(code(r), 0);
  ASSERT_TRUE(home_.write("work/~user/x", "tilde\n"));
  // ~user/x is read as a relative path under work, while ~/ below expands to the host's home
  // directory.
  EXPECT_EQ(out(run("read", {"~user/x"})), "     1\ttilde\n");
  ASSERT_TRUE(home_.write("in-home.txt", "home\n"));
  EXPECT_EQ(out(run("read", {"~/in-home.txt"})), "     1\thome\n");
}

// A read far beyond ordinary use stops at the last whole line within 32 MiB
// and says where to read on; the next range carries on from there.
TEST_F(FileOps, AHugeReadIsCutAtTheBound) {
  // Each line is 100 bytes with its newline; lines are appended until the text reaches 36 MiB,
  // beyond the 32 MiB bound.
  std::string line(99, 'x');
  line += '\n';
  std::string text;
  text.reserve(36u << 20);
  for (int i = 0; text.size() < (36u << 20); ++i) text += line;
  ASSERT_TRUE(home_.write("work/big.log", text));
  // The text is a whole number of lines, so this division is exact: 37748736 / 100 rounded up
  // gives 377488 lines.
  const int64_t total = static_cast<int64_t>(text.size() / line.size());
  // Frees the 36 MiB buffer before a reply of similar size arrives.
  text = std::string();
  // The limit is far above the line count, so only the byte bound can stop this read.
  json r = run("read", {"-limit", "100000000", "big.log"});
  std::string o = out(r);
  EXPECT_EQ(code(r), 0);
  // The cut notice may add a couple of hundred bytes beyond 32 MiB.
  EXPECT_LE(o.size(), (32u << 20) + 200);
  // Numbered lines of 107 bytes each.
  const int64_t fit = (int64_t{32} << 20) / 107;
  std::string last = "... (output cut at 32 MiB before line " + std::to_string(fit + 1) + " of " +
                     std::to_string(total) + " lines total; read on with -offset " + std::to_string(fit + 1) + ")\n";
  ASSERT_GE(o.size(), last.size());
  EXPECT_EQ(o.substr(o.size() - last.size()), last);
  // Six columns, a tab, then the 100-byte line make the 107 bytes each line takes.
  EXPECT_EQ(o.substr(0, 107), "     1\t" + line);
  // The terminal summary counts only the lines actually sent, not the whole file.
  EXPECT_TRUE(shown("\u23BF  read " + std::to_string(fit) + " lines"));
  // Reading on from the offset in the notice continues with no gap; the total line follows because
  // more lines remain.
  json next = run("read", {"-offset", std::to_string(fit + 1), "-limit", "1", "big.log"});
  // Pads the number to six columns the way the host does; 313593 already has six digits, so no
  // padding is added here.
  EXPECT_EQ(out(next), std::string(std::to_string(fit + 1).size() < 6 ? 6 - std::to_string(fit + 1).size() : 0, ' ') +
                           std::to_string(fit + 1) + "\t" + line + "... (" + std::to_string(total) + " lines total)\n");
}

// Long replies, one after another: their tens of megabytes go back to the
// system once each is sent, rather than staying with the host for good.
TEST_F(FileOps, LongReadsGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory back for its checks";
#endif
  std::string text;
  // 200000 lines of 100 bytes make a 20 MB file, read whole three times below.
  for (int i = 0; i < 200000; ++i) text += std::string(99, 'x') + "\n";
  ASSERT_TRUE(home_.write("work/long.log", text));
  startHost();
  // The baseline is taken after the host has connected, so its start-up memory is not counted.
  const long before = residentKb(host_->pid());
  // -force makes every round send the full text rather than the unchanged-range notice, so each
  // reply is about 21 MB of numbered lines.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(code(run("read", {"-force", "-limit", "200000", "long.log"})), 0);
  bool released = false;
  // Polls for up to 10 s, since memory may be returned some time after the reply has gone out.
  for (auto until = std::chrono::steady_clock::now() + 10s; !released && std::chrono::steady_clock::now() < until;) {
    // Passes once resident memory is back within 16 MiB (16 << 10 kB) of the baseline, less than
    // one reply's size.
    released = residentKb(host_->pid()) < before + (16 << 10);
    if (!released) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(released) << residentKb(host_->pid()) << " kB resident after the reads, " << before << " before";
}

TEST_F(FileOps, WriteCreatesAndUpdatesAndShowsAPreview) {
  // Missing parent folders are created. The line count is the number of newlines: a through f with
  // no final newline gives 5 lines in 11 bytes.
  json r = run("write", {"new/deep/f.txt"}, "a\nb\nc\nd\ne\nf");
  EXPECT_EQ(out(r), "created " + w("new/deep/f.txt") + " (5 lines, 11 bytes)");
  EXPECT_EQ(code(r), 0);
  EXPECT_EQ(home_.read("work/new/deep/f.txt"), "a\nb\nc\nd\ne\nf");
  // umask can only be read by setting it, so it is set to 0 and restored at once; the expected
  // modes are 0755 and 0644 with it applied.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(home_.mode("work/new/deep"), 0755u & ~mask);
  EXPECT_EQ(home_.mode("work/new/deep/f.txt"), 0644u & ~mask);
  // The preview shows the first four lines and then counts the rest: six lines appear as a to d
  // plus "+2 lines".
  EXPECT_TRUE(shown("\u23FA Write(new/deep/f.txt)\n  \u23BF  created " + w("new/deep/f.txt") +
                    " (5 lines, 11 bytes)\n     a\n     b\n     c\n     d\n     \u2026 +2 lines"))
      << host_->stdoutText();
  // Empty stdin truncates an existing file, reported as updated.
  EXPECT_EQ(out(run("write", {"new/deep/f.txt"}, "")), "updated " + w("new/deep/f.txt") + " (0 lines, 0 bytes)");
  EXPECT_EQ(home_.read("work/new/deep/f.txt"), "");
  json usage = run("write", {"a", "b"}, "x");
  EXPECT_EQ(out(usage), "usage: write <path>");
  EXPECT_EQ(code(usage), 2);
  // Writing onto a folder fails with code 1 and leaves it as it was.
  json folder = run("write", {"new"}, "x");
  EXPECT_EQ(out(folder), "open " + w("new") + ": is a directory");
  EXPECT_EQ(code(folder), 1);
  // The failed writes left no stray file next to f.txt.
  EXPECT_EQ(names("new/deep"), std::vector<std::string>{"f.txt"});
}

TEST_F(FileOps, EditReplacesExactlyOrToleratingWhitespace) {
  ASSERT_TRUE(home_.write("work/m.go", "func f() {\n\treturn 1\n}\n// x\n// x\n"));
  // Text before the first block is explanation and is ignored; the exact match is replaced once.
  json r = run("edit", {"m.go"}, "Change the result.\n" + block("\treturn 1", "\treturn 2"));
  EXPECT_EQ(out(r), "edited " + w("m.go") + ": 1 block(s), 1 replacement(s)");
  EXPECT_EQ(code(r), 0);
  EXPECT_TRUE(shown("\u23FA Update(m.go)\n  \u23BF  edited " + w("m.go") +
                    ": 1 block(s), 1 replacement(s)\n     - \treturn 1\n     + \treturn 2"))
      << host_->stdoutText();

  // OLD written with spaces and trailing blanks still matches the tab-indented line, and NEW's
  // four-space indents become tabs, as the content below shows.
  json fuzzy = run("edit", {"m.go"}, block("    return 2  ", "    if ok {\n        return 3\n    }"));
  EXPECT_EQ(out(fuzzy), "edited " + w("m.go") + ": 1 block(s), 1 replacement(s)\nblock 1 matched ignoring "
                        "leading/trailing whitespace; NEW re-indented to the file's style, check with read");
  EXPECT_EQ(home_.read("work/m.go"), "func f() {\n\tif ok {\n\t\treturn 3\n\t}\n}\n// x\n// x\n");

  // An OLD that matches in two places is refused without -all, and the file is not touched.
  json twice = run("edit", {"m.go"}, block("// x", "// y"));
  EXPECT_EQ(out(twice), "block 1: OLD text matches 2 places; add context or use -all; nothing changed");
  EXPECT_EQ(code(twice), 1);
  EXPECT_TRUE(shown("\u23FA Update(m.go)\n  \u23BF  block 1: OLD text matches 2 places"));
  // With -all both copies go, and an empty NEW removes the lines together with their newlines.
  json all = run("edit", {"-all", "m.go"}, block("// x", ""));
  EXPECT_EQ(out(all), "edited " + w("m.go") + ": 1 block(s), 2 replacement(s)");
  EXPECT_EQ(home_.read("work/m.go"), "func f() {\n\tif ok {\n\t\treturn 3\n\t}\n}\n");
}

TEST_F(FileOps, AFailingEditLeavesTheFileAsItWas) {
  const std::string before = "alpha\nbeta\n";
  ASSERT_TRUE(home_.write("work/f.txt", before));
  // Each case is a request that must fail, with its expected reply and exit code: 2 for malformed
  // input, 1 for a failure while applying it.
  struct Case {
    std::vector<std::string> args;
    std::string blocks;
    std::string output;
    int exit;
  };
  // In the first case block 1 alone would apply, so it shows that one failing block cancels the
  // whole edit.
  const Case cases[] = {
      {{"f.txt"}, block("alpha", "A") + block("gamma", "G"), "block 2: OLD text not found; nothing changed", 1},
      {{"f.txt"}, block("alpha", "A") + "<<<<<<< OLD\nbeta\n=======\nB\n", "unterminated edit block", 2},
      {{"f.txt"}, "<<<<<<< OLD\n<<<<<<< OLD\n=======\nx\n=======\n", "a block contains a bare ======= line; use write instead", 2},
      {{"f.txt"}, "explanation only", "no edit blocks found", 2},
      {{"f.txt"}, block("", "x"), "block 1: OLD is empty; nothing changed", 1},
      {{"-all"}, block("alpha", "A"), "usage: edit <path> [-all]", 2},
      {{"nope.txt"}, "not even blocks", "open " + w("nope.txt") + ": no such file or directory", 1},
      {{"."}, block("alpha", "A"), "read " + work_ + ": is a directory", 1},
  };
  // After every case the original text must still be on disk.
  for (const Case& c : cases) {
    json r = run("edit", c.args, c.blocks);
    EXPECT_EQ(out(r), c.output);
    EXPECT_EQ(code(r), c.exit) << c.output;
    EXPECT_EQ(home_.read("work/f.txt"), before);
  }
  // No temporary or backup file is left beside f.txt.
  EXPECT_EQ(names(""), std::vector<std::string>{"f.txt"});
}

// Replacing a file keeps what it is: its mode, the symbolic link that names
// it, and the other names of a file with several hard links.
TEST_F(FileOps, ReplacingKeepsModeLinksAndHardLinks) {
  // Mode 0750 is given explicitly, so these checks do not depend on the umask.
  ASSERT_TRUE(home_.write("work/run.sh", "echo old\n", 0750));
  EXPECT_EQ(code(run("edit", {"run.sh"}, block("echo old", "echo new"))), 0);
  EXPECT_EQ(home_.read("work/run.sh"), "echo new\n");
  EXPECT_EQ(home_.mode("work/run.sh"), 0750u);
  EXPECT_EQ(code(run("write", {"run.sh"}, "echo newer\n")), 0);
  EXPECT_EQ(home_.mode("work/run.sh"), 0750u);

  ASSERT_TRUE(home_.write("shared/conf.ini", "k=1\n", 0600));
  // work/conf.ini is a symbolic link to a file outside the working folder.
  fs::create_symlink(home_.path("shared/conf.ini"), w("conf.ini"));
  EXPECT_EQ(code(run("edit", {"conf.ini"}, block("k=1", "k=2"))), 0);
  // The name stays a link, and the edit lands in its target with the target's 0600 mode kept.
  EXPECT_TRUE(fs::is_symlink(w("conf.ini")));
  EXPECT_EQ(home_.read("shared/conf.ini"), "k=2\n");
  EXPECT_EQ(home_.mode("shared/conf.ini"), 0600u);
  EXPECT_EQ(out(run("write", {"conf.ini"}, "k=3\n")), "updated " + w("conf.ini") + " (1 lines, 4 bytes)");
  EXPECT_TRUE(fs::is_symlink(w("conf.ini")));
  EXPECT_EQ(home_.read("shared/conf.ini"), "k=3\n");

  ASSERT_TRUE(home_.write("work/one", "v1\n"));
  // Adds a second hard link to the same file.
  ASSERT_EQ(::link(w("one").c_str(), w("two").c_str()), 0);
  EXPECT_EQ(code(run("edit", {"one"}, block("v1", "v2"))), 0);
  EXPECT_EQ(home_.read("work/two"), "v2\n");
  // Both names still refer to one file, so the edit went into the existing file rather than to a
  // new one under one name.
  EXPECT_TRUE(fs::equivalent(w("one"), w("two")));
  // Neither folder holds leftover temporary files.
  EXPECT_EQ(names(""), (std::vector<std::string>{"conf.ini", "one", "run.sh", "two"}));
  EXPECT_EQ(names("../shared"), std::vector<std::string>{"conf.ini"});
}

// A write that fails part-way (here the file-size limit, as a full disk would)
// leaves the old content whole and no temporary file behind.
TEST_F(FileOps, AWriteThatFailsPartWayKeepsTheOldContent) {
  // ulimit -f caps the size of the files the host writes; ignoring XFSZ makes a write past the cap
  // return an error instead of the signal ending the host.
  startHost("ulimit -f 64; trap '' XFSZ");  // files of at most 64 blocks
  ASSERT_TRUE(home_.write("work/keep.txt", "precious\n"));
  // 1 MiB, well over the cap.
  std::string big(1 << 20, 'z');
  json r = run("write", {"keep.txt"}, big);
  EXPECT_EQ(out(r), "write " + w("keep.txt") + ": file too large");
  EXPECT_EQ(code(r), 1);
  EXPECT_EQ(home_.read("work/keep.txt"), "precious\n");
  // An edit whose result is too large fails the same way.
  json e = run("edit", {"keep.txt"}, block("precious", big));
  EXPECT_EQ(out(e), "write " + w("keep.txt") + ": file too large");
  EXPECT_EQ(home_.read("work/keep.txt"), "precious\n");
  EXPECT_EQ(names(""), std::vector<std::string>{"keep.txt"});
  // A small edit still succeeds afterwards, so the failed attempts left nothing that gets in the
  // way of later writes.
  EXPECT_EQ(code(run("edit", {"keep.txt"}, block("precious", "fine"))), 0);
  EXPECT_EQ(home_.read("work/keep.txt"), "fine\n");
}

}  // namespace
}  // namespace qel
