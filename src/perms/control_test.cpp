/*
 * Tests Control and Ask together: identical open questions collapse into one, the first of two
 * racing settles wins and is delivered once, an expired await leaves the question open, and
 * settled decisions nobody took are kept for a re-run only within kUnclaimed entries, within
 * kKeptFor, and until the mode changes. The last test injects a clock so expiry can be stepped
 * exactly.
 */
#include "perms/control.h"

#include <gtest/gtest.h>

#include <thread>

#include "sys/text.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(Control, AnIdenticalQuestionIsTheOpenOne) {
  Control ctl;
  bool fresh = false;
  auto a = ctl.open("a1", "confirm", "Question", "Go?", {}, fresh);
  EXPECT_TRUE(fresh);
  auto b = ctl.open("b1", "confirm", "Question", "Go?", {}, fresh);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(b, a);
  // Same title and text but another kind is a different question, while the first stays the oldest
  // open one.
  auto c = ctl.open("c1", "plan", "Plan for approval", "Go?", {}, fresh);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(ctl.oldest(), a);
}

TEST(Control, TheFirstSettleWinsAndIsDelivered) {
  Control ctl;
  bool fresh;
  auto ask = ctl.open("a1", "approval", "Allow Bash(ls)?", "ls", {}, fresh);
  // Two settles race; whichever returns non-null is the one whose source the waiter must see.
  std::thread web([&] { ctl.settle("a1", {"deny", "", "web"}); });
  auto mine = ctl.settle("a1", {"allow", "", "terminal"});
  web.join();
  std::optional<Decision> d = ask->await(Clock::now() + 5s);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->by, mine ? "terminal" : "web");
  // A deadline already passed returns at once, and the slot was emptied by the first take.
  EXPECT_FALSE(ask->await(Clock::now()).has_value());  // one decision, taken once
  EXPECT_EQ(ctl.settle("a1", {"allow", "", "web"}), nullptr);
  EXPECT_EQ(ctl.settle("unknown", {"allow", "", "web"}), nullptr);
}

TEST(Control, AwaitEndsAtItsLimitAndTheQuestionStaysOpen) {
  Control ctl;
  bool fresh;
  auto ask = ctl.open("a1", "plan", "Plan for approval", "p", {}, fresh);
  auto start = Clock::now();
  EXPECT_FALSE(ask->await(start + 50ms).has_value());
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_EQ(ctl.oldest(), ask);
  std::thread later([&] { ctl.settle("a1", {"approve", "", "web"}); });
  EXPECT_EQ(ask->await(Clock::now() + 10s)->decision, "approve");
  later.join();
}

TEST(Control, ALateDecisionWaitsForTheSameQuestionAgain) {
  Control ctl;
  bool fresh;
  auto first = ctl.open("a1", "plan", "Plan for approval", "p", {}, fresh);
  // With a deadline of now, the wait ends at once, so no waiter is counted when settle delivers
  // and the decision is kept.
  EXPECT_FALSE(first->await(Clock::now()).has_value());  // the agent's wait ran out
  ASSERT_NE(ctl.settle("a1", {"approve", "fine", "terminal"}), nullptr);
  EXPECT_EQ(ctl.oldest(), nullptr);
  // The re-run matches the kept plan, so it gets the old ask and its feedback instead of a new
  // question.
  auto rerun = ctl.open("a2", "plan", "Plan for approval", "p", {}, fresh);
  EXPECT_FALSE(fresh);
  EXPECT_EQ(rerun->await(Clock::now())->text, "fine");
  ctl.open("a3", "plan", "Plan for approval", "p", {}, fresh);  // taken: a new question
  EXPECT_TRUE(fresh);

  // An approval's gate takes a decision that came as its wait ran out.
  auto approval = ctl.open("b1", "approval", "Allow Bash(ls)?", "ls", {}, fresh);
  EXPECT_FALSE(approval->await(Clock::now()).has_value());
  ASSERT_NE(ctl.settle("b1", {"allow", "", "terminal"}), nullptr);
  // The timeout's settle finds the question already closed, so the user's "allow" stays in the
  // slot.
  EXPECT_EQ(ctl.settle("b1", {"deny", "no answer in time", "timeout"}), nullptr);
  EXPECT_EQ(approval->await(Clock::now())->decision, "allow");
  // Approvals are not kept, so the same approval asked again is a new question.
  ctl.open("b2", "approval", "Allow Bash(ls)?", "ls", {}, fresh);
  EXPECT_TRUE(fresh);

  // Only the latest 16 are kept; approvals never (their gate takes them).
  for (int i = 0; i < 17; ++i) {
    std::string id = concat({"q", std::to_string(i)});
    ctl.open(id, "confirm", "Question", id, {}, fresh);
    ctl.settle(id, {"yes", "", "web"});
  }
  ctl.open("x", "confirm", "Question", "q0", {}, fresh);
  EXPECT_TRUE(fresh);
  ctl.open("y", "confirm", "Question", "q16", {}, fresh);
  EXPECT_FALSE(fresh);
}

TEST(Control, AKeptDecisionLastsMinutesAndNoModeChange) {
  Clock::time_point now = Clock::now();
  // Control reads this variable, which the rows advance; the awaits still use the real clock with
  // deadlines already due.
  Control ctl([&] { return now; });
  bool fresh;
  // A plan answered after the agent stopped waiting, kept for a re-run.
  auto keep = [&](const std::string& id, const std::string& text) {
    auto ask = ctl.open(id, "plan", "Plan for approval", text, {}, fresh);
    ASSERT_TRUE(fresh) << id;
    EXPECT_FALSE(ask->await(Clock::now()).has_value());
    ASSERT_NE(ctl.settle(id, {"approve", "", "terminal"}), nullptr);
  };
  struct Row {
    std::string name;
    std::chrono::seconds later;
    bool modeChanged;
    bool kept;
  };
  // The row at exactly kKeptFor shows the bound is exclusive, since an entry expires once its end
  // is not after now.
  const Row rows[] = {
      {"at once", 0s, false, true},
      {"just inside its time", Control::kKeptFor - 1s, false, true},
      {"at its end", Control::kKeptFor, false, false},
      {"an hour on", 1h, false, false},
      {"after a mode change", 0s, true, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    std::string id = concat({"p", std::to_string(++n)});
    keep(id, row.name);
    now += row.later;
    if (row.modeChanged) ctl.setMode("plan");
    // Reopened with the same title and text as the kept plan, so fresh is false only while it is
    // still kept.
    ctl.open("re" + id, "plan", "Plan for approval", row.name, {}, fresh);
    EXPECT_EQ(!fresh, row.kept) << row.name;
  }

  // A mode change drops every kept decision, plans and confirms alike.
  keep("a", "first");
  auto confirm = ctl.open("c", "confirm", "Question", "Go?", {}, fresh);
  EXPECT_FALSE(confirm->await(Clock::now()).has_value());
  ctl.settle("c", {"yes", "", "web"});
  // Any mode change clears every kept entry, whatever its kind.
  ctl.setMode("edits");
  ctl.open("a2", "plan", "Plan for approval", "first", {}, fresh);
  EXPECT_TRUE(fresh);
  ctl.open("c2", "confirm", "Question", "Go?", {}, fresh);
  EXPECT_TRUE(fresh);
}

}  // namespace
}  // namespace qel
