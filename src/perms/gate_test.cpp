#include "perms/gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ops/paths.h"
#include "temp_home.h"

namespace qel {
namespace {

TEST(GateRule, ModeByOperation) {
  const GateRule R = GateRule::kRun, X = GateRule::kRefuse, A = GateRule::kAsk, O = GateRule::kAskOutside;
  struct Row {
    std::string op;
    GateRule plan, ask, edits, full;
  };
  const Row rows[] = {
      {"bash", A, A, A, R},  {"write", X, A, O, R},   {"edit", X, A, O, R},
      {"read", R, R, R, R},  {"plan", R, R, R, R},    {"pull-img", R, R, R, R},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(gateRule("plan", row.op), row.plan) << row.op;
    EXPECT_EQ(gateRule("ask", row.op), row.ask) << row.op;
    EXPECT_EQ(gateRule("edits", row.op), row.edits) << row.op;
    EXPECT_EQ(gateRule("full", row.op), row.full) << row.op;
  }
}

TEST(Gate, TextsAndLimits) {
  const std::string tail = " Do not retry it as is; adjust or ask them.";
  EXPECT_EQ(deniedText("bash", ""), "[DENIED] the user did not allow this bash." + tail);
  EXPECT_EQ(deniedText("edit", "too risky"), "[DENIED] the user did not allow this edit. Their reason: too risky." + tail);
  EXPECT_EQ(deniedText("bash", "太危险。"), "[DENIED] the user did not allow this bash. Their reason: 太危险." + tail);
  EXPECT_EQ(deniedText("bash", "later..."), "[DENIED] the user did not allow this bash. Their reason: later." + tail);
  EXPECT_EQ(deniedText("bash", "..."), "[DENIED] the user did not allow this bash." + tail);

  EXPECT_EQ(approvalTitle("write", {"a.txt"}, "x"), "Allow Write(a.txt)?");
  EXPECT_EQ(approvalTitle("edit", {"a.txt", "-all"}, "x"), "Allow Update(a.txt -all)?");
  EXPECT_EQ(approvalTitle("bash", {"-bg"}, "make\nmake test"), "Allow Bash(make …)?");

  EXPECT_EQ(approvalLimit(0).count(), 30);
  EXPECT_EQ(approvalLimit(100).count(), 85);
  EXPECT_EQ(approvalLimit(1000).count(), 300);
}

// A working folder with links leading in and out of it.
class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.makeDir("work/src"));
    ASSERT_TRUE(home_.makeDir("out"));
    ASSERT_TRUE(home_.write("out/secret", "x"));
    ASSERT_TRUE(home_.write("work/..notes", "x"));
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
    for (const std::string& p : pathArgs(op, args))
      if (!inside(dir_, abs(dir_, p))) return false;
    return true;
  }

  testing::TempHome home_;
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
    EXPECT_EQ(allInside("write", c.args), c.in) << (c.args.empty() ? "(none)" : c.args[0]);
    std::vector<std::string> withAll = c.args;
    withAll.push_back("-all");
    EXPECT_EQ(allInside("edit", withAll), c.in) << (c.args.empty() ? "(none)" : c.args[0]);
  }
  EXPECT_TRUE(inside(dir_, dir_));
  EXPECT_FALSE(inside(dir_, home_.path("out/../work2/x")));
}

TEST(PathArgs, EveryArgumentButEditsAll) {
  using V = std::vector<std::string>;
  EXPECT_EQ(pathArgs("edit", {"-all", "a.txt"}), (V{"a.txt"}));
  EXPECT_EQ(pathArgs("write", {"-all"}), (V{"-all"}));
  EXPECT_EQ(pathArgs("write", {"a:b:3-9"}), (V{"a:b:3-9", "a:b"}));
}

}  // namespace
}  // namespace qel
