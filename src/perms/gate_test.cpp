/*
 * Tests the permission gate: the rule each mode gives each operation, which paths an operation
 * opens, the denial and approval texts, how long an approval waits, and whether a path stays
 * inside the working folder or reaches the host's state folder. The Inside fixture builds a real
 * tree of folders and symbolic links under a temporary home, so inside and inFolder are judged
 * against the file system rather than path strings. Each table test runs every row through the
 * function and tags a failure with the row's operation or path.
 */
#include "perms/gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "long_link.h"
#include "ops/paths.h"
#include "temp_home.h"

namespace qel {
namespace {

TEST(GateRule, ModeByOperation) {
  // R runs without asking, X refuses, A asks every time and O asks only when a path leads outside
  // the working folder; the four columns of each row are the modes plan, ask, edits and full.
  const GateRule R = GateRule::kRun, X = GateRule::kRefuse, A = GateRule::kAsk, O = GateRule::kAskOutside;
  struct Row {
    std::string op;
    bool isPrivate;  // a path leads into the host's state folder
    GateRule plan, ask, edits, full;
  };
  // Reading a row: an ordinary write is refused in plan, asked in ask, asked only if outside in
  // edits and run in full; once a path is private, edits asks even for a write inside, and reads
  // and image pulls ask in every mode but full.
  const Row rows[] = {
      {"bash", false, A, A, A, R},     {"write", false, X, A, O, R},   {"edit", false, X, A, O, R},
      {"read", false, R, R, R, R},     {"plan", false, R, R, R, R},    {"pull-img", false, R, R, R, R},
      {"write", true, X, A, A, R},     {"edit", true, X, A, A, R},     {"read", true, A, A, A, R},
      {"pull-img", true, A, A, A, R},  {"bash", true, A, A, A, R},
  };
  for (const Row& row : rows) {
    // The label tells a private row from the ordinary row of the same operation in a failure
    // message.
    std::string what = row.op + (row.isPrivate ? " (private)" : "");
    EXPECT_EQ(gateRule("plan", row.op, row.isPrivate), row.plan) << what;
    EXPECT_EQ(gateRule("ask", row.op, row.isPrivate), row.ask) << what;
    EXPECT_EQ(gateRule("edits", row.op, row.isPrivate), row.edits) << what;
    EXPECT_EQ(gateRule("full", row.op, row.isPrivate), row.full) << what;
  }
}

TEST(OpenedPaths, WhatEachOperationOpens) {
  using V = std::vector<std::string>;
  // Options that take a value (-offset, -limit) swallow it, flags such as -force are skipped, and
  // a trailing line range is dropped, so "b:3-9" opens b.
  EXPECT_EQ(openedPaths("read", {"-offset", "5", "a.txt", "-force", "b:3-9", "-limit", "2"}), (V{"a.txt", "b"}));
  EXPECT_EQ(openedPaths("read", {"-offset", "x", "a.txt"}), V{});  // refused by the read itself
  EXPECT_EQ(openedPaths("pull-img", {"-raw", "-max", "9", "a.png", "~/b.png"}), (V{"a.png", "~/b.png"}));
  // An edit's argument is listed both as written and without its range; -all is an option here,
  // not a path.
  EXPECT_EQ(openedPaths("edit", {"-all", "a.txt:1-2"}), (V{"a.txt:1-2", "a.txt"}));
  EXPECT_EQ(openedPaths("bash", {"-bg"}), V{});
}

TEST(Gate, TextsAndLimits) {
  const std::string tail = " Do not retry it as is; adjust or ask them.";
  // An empty reason leaves out the second sentence; trailing dots or a full-width stop are cut and
  // one "." is put back, and a reason of nothing but dots counts as empty.
  EXPECT_EQ(deniedText("bash", ""), "[DENIED] the user did not allow this bash." + tail);
  EXPECT_EQ(deniedText("edit", "too risky"), "[DENIED] the user did not allow this edit. Their reason: too risky." + tail);
  EXPECT_EQ(deniedText("bash", "太危险。"), "[DENIED] the user did not allow this bash. Their reason: 太危险." + tail);
  EXPECT_EQ(deniedText("bash", "later..."), "[DENIED] the user did not allow this bash. Their reason: later." + tail);
  EXPECT_EQ(deniedText("bash", "..."), "[DENIED] the user did not allow this bash." + tail);

  // The title names the operation as the user sees it (edit as Update, pull-img as Image) and
  // lists its arguments; for a write the third argument does not appear.
  EXPECT_EQ(approvalTitle("write", {"a.txt"}, "x"), "Allow Write(a.txt)?");
  EXPECT_EQ(approvalTitle("edit", {"a.txt", "-all"}, "x"), "Allow Update(a.txt -all)?");
  // For bash the title shows the first line of the command text followed by an ellipsis, and the
  // -bg argument not at all.
  EXPECT_EQ(approvalTitle("bash", {"-bg"}, "make\nmake test"), "Allow Bash(make …)?");
  EXPECT_EQ(approvalTitle("read", {"~/.qel-host/key", "-force"}, ""), "Allow Read(~/.qel-host/key -force)?");
  EXPECT_EQ(approvalTitle("pull-img", {"-raw", "a.png"}, ""), "Allow Image(-raw a.png)?");

  // Three points pin the approval wait: 30 s for a request with no time, 85 s for 100 s, and 300 s
  // for 1000 s.
  EXPECT_EQ(approvalLimit(0).count(), 30);
  EXPECT_EQ(approvalLimit(100).count(), 85);
  EXPECT_EQ(approvalLimit(1000).count(), 300);
}

// A working folder with links leading in and out of it.
class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    // Layout under the home: work/src, a file out/secret outside work, and work/..notes, a name
    // that begins with two dots but is no parent step.
    ASSERT_TRUE(home_.makeDir("work/src"));
    ASSERT_TRUE(home_.makeDir("out"));
    ASSERT_TRUE(home_.write("out/secret", "x"));
    ASSERT_TRUE(home_.write("work/..notes", "x"));
    // Links out of work lead to the out folder, to out/secret and to out/missing, which does not
    // exist; indir stays inside, pointing at src.
    link("../out", "work/outdir");
    link("../out/secret", "work/outfile");
    link("../out/missing", "work/dangling");
    link("src", "work/indir");
    dir_ = home_.path("work");
  }
  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), home_.path(at).c_str()), 0) << at;
  }
  // Whether a write or edit with these arguments stays inside, as the gate sees it.
  bool allInside(const std::string& op, const std::vector<std::string>& args) {
    // Every argument pathArgs reports must resolve inside dir_ for the answer to be true, so no
    // arguments at all counts as inside.
    for (const std::string& p : pathArgs(op, args))
      if (!inside(dir_, abs(dir_, p))) return false;
    return true;
  }

  testing::TempHome home_;
  // The absolute path of work, against which every case is resolved and judged.
  std::string dir_;
};

TEST_F(Inside, PathsAndLinks) {
  struct Case {
    std::vector<std::string> args;
    bool in;
  };
  const Case cases[] = {
      {{"notes.txt"}, true},
      {{"src/new/deeper.txt"}, true},
      {{"."}, true},
      {{"..notes"}, true},
      {{"../notes.txt"}, false},
      {{"/etc/passwd"}, false},
      {{"~/x"}, false},
      {{"src/a.txt:10-20"}, true},
      {{"../a.txt:10-20"}, false},
      {{"-x/../../y"}, false},  // a path to write and edit, not an option
      {{"indir/a.txt"}, true},
      {{"outdir/a.txt"}, false},
      {{"outfile"}, false},
      {{"dangling"}, false},  // writing through it creates out/missing
      {{"outdir/new/x"}, false},
      {{"indir/../../out/secret"}, false},
      {{}, true},
  };
  for (const Case& c : cases) {
    // The same cases run as a write and, with -all added, as an edit: -all must not change the
    // answer.
    EXPECT_EQ(allInside("write", c.args), c.in) << (c.args.empty() ? "(none)" : c.args[0]);
    std::vector<std::string> withAll = c.args;
    withAll.push_back("-all");
    EXPECT_EQ(allInside("edit", withAll), c.in) << (c.args.empty() ? "(none)" : c.args[0]);
  }
  EXPECT_TRUE(inside(dir_, dir_));
  // A sibling whose name begins with work, here work2, is not inside work.
  EXPECT_FALSE(inside(dir_, home_.path("out/../work2/x")));
}

TEST_F(Inside, WhatAWalkCannotVouchForIsOutside) {
  // A second name of a file elsewhere: a write changes the file in place.
  ASSERT_EQ(::link(home_.path("out/secret").c_str(), home_.path("work/twin").c_str()), 0);
  ASSERT_TRUE(home_.write("work/alone", "x"));
  // Two links pointing at each other: resolving either never reaches a real file.
  link("loop2", "work/loop1");
  link("loop1", "work/loop2");
  // As the cases below use it, l is a deep folder inside dir_ and l/o a link out of it past
  // PATH_MAX.
  testing::LongLink longLink(dir_, home_.path("out"));
  ASSERT_TRUE(longLink.ok());
  struct Case {
    std::string path;
    bool in;
  };
  const Case cases[] = {
      {"twin", false},
      {"alone", true},
      {"outfile", false},  // out/secret has two names now, and is outside anyway
      {"loop1", false},    // links that never end
      {"loop1/x", false},
      {"l", true},         // the deep folder lies inside
      {"l/new.txt", true},
      {"l/o/x", false},    // its link out, past PATH_MAX
      {"l/o", false},
      {"l/../l/o/x", false},
      {"alone/x", true},   // no folder there: the write fails where it stands
  };
  // What resolution cannot follow to its end, a second hard name, a loop or a path too long,
  // counts as outside; a path through a plain file (alone/x) stays inside.
  for (const Case& c : cases) EXPECT_EQ(inside(dir_, abs(dir_, c.path)), c.in) << c.path;
}

TEST_F(Inside, TheStateFolderWhereverItIsReachedFrom) {
  ASSERT_TRUE(home_.write(".qel-host/device.key", "k"));
  ASSERT_TRUE(home_.makeDir("elsewhere"));
  // key links straight to a file in the state folder, up leads to the home that holds it, and away
  // reaches it through a second link, elsewhere/state.
  link("../.qel-host/device.key", "work/key");
  link("..", "work/up");
  link("../elsewhere", "work/away");
  ASSERT_EQ(::symlink(home_.path(".qel-host").c_str(), home_.path("elsewhere/state").c_str()), 0);
  link("loop2", "work/loop1");
  link("loop1", "work/loop2");
  const std::string state = home_.path(".qel-host");
  struct Case {
    std::string path;
    bool in;
  };
  const Case cases[] = {
      {"key", true},
      {"up/.qel-host/device.key", true},
      {"up/.qel-host", true},
      {"up/.qel-host/new", true},
      {"away/state/sessions/x.json", true},
      {"../.qel-host/../.qel-host/key", true},
      {"up/.qel-hostx", false},
      {"up", false},  // the home folder: listing it names the state folder, no more
      {"notes.txt", false},
      {"loop1", true},  // where it leads is unknown
  };
  // inFolder errs the other way from inside: a loop it cannot follow counts as within the state
  // folder, while a name that merely begins with .qel-host does not.
  for (const Case& c : cases) EXPECT_EQ(inFolder(state, abs(dir_, c.path)), c.in) << c.path;
  // The state folder is judged where it leads too.
  ASSERT_EQ(::symlink(home_.path(".qel-host").c_str(), home_.path("statelink").c_str()), 0);
  // The state folder is given as a link to it here, and the key is still found within it.
  EXPECT_TRUE(inFolder(home_.path("statelink"), home_.path("work/key")));
}

TEST(PathArgs, EveryArgumentButEditsAll) {
  using V = std::vector<std::string>;
  // Only an edit treats -all as an option; a write takes it as a file name.
  EXPECT_EQ(pathArgs("edit", {"-all", "a.txt"}), (V{"a.txt"}));
  EXPECT_EQ(pathArgs("write", {"-all"}), (V{"-all"}));
  // Only the last colon part is taken as a range, so a:b:3-9 also yields a:b.
  EXPECT_EQ(pathArgs("write", {"a:b:3-9"}), (V{"a:b:3-9", "a:b"}));
}

}  // namespace
}  // namespace qel
