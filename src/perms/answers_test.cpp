/*
 * Table-driven checks that parseTerminalAnswer gives the expected decision, reason and "terminal"
 * source for each kind, plus checks of confirmQuestion's text and option splitting, optionLine's
 * wording and questionLimit's bounds.
 */
#include "perms/answers.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "perms/questions.h"

namespace qel {
namespace {

// A fixed id, title and text; only the kind and options vary between cases.
Ask question(const std::string& kind, std::vector<std::string> options = {}) {
  return Ask("0123456789ab", kind, "t", "x", std::move(options));
}

TEST(ParseTerminalAnswer, ByKind) {
  struct Case {
    std::string kind;
    std::vector<std::string> options;
    std::string typed, decision, text;
  };
  // Built through confirmQuestion, so "Red | Green |" yields just Red and Green, with the empty
  // trailing part dropped.
  const std::vector<std::string> colours = confirmQuestion({"-options", "Red | Green |"}, "").options;
  // Cases cover padding and case, non-Latin yes and no words, reasons after a no word with either
  // separator, "nope" staying whole, and a confirm with and without options.
  const Case cases[] = {
      {"approval", {}, "y", "allow", ""},
      {"approval", {}, " YES ", "allow", ""},
      {"approval", {}, "同意", "allow", ""},
      {"approval", {}, "A", "always", ""},
      {"approval", {}, "always", "always", ""},
      {"approval", {}, "n too risky", "deny", "too risky"},
      {"approval", {}, "no: later", "deny", "later"},
      {"approval", {}, "nope", "deny", "nope"},
      {"approval", {}, "拒绝", "deny", ""},
      {"approval", {}, "不：太危险", "deny", "太危险"},
      {"approval", {}, "不行", "deny", ""},
      {"plan", {}, "ok", "approve", ""},
      {"plan", {}, "n", "reject", ""},
      {"plan", {}, "use a queue instead", "reject", "use a queue instead"},
      {"confirm", colours, "2", "Green", ""},
      {"confirm", colours, "green", "Green", ""},
      {"confirm", colours, "blue", "blue", ""},
      {"confirm", colours, "y", "y", ""},
      {"confirm", {}, "ok", "yes", ""},
      {"confirm", {}, "no", "no", ""},
      {"confirm", {}, "no, tomorrow", "no, tomorrow", ""},
  };
  for (const Case& c : cases) {
    Decision d = parseTerminalAnswer(question(c.kind, c.options), c.typed);
    EXPECT_EQ(d.decision, c.decision) << c.kind << " " << c.typed;
    EXPECT_EQ(d.text, c.text) << c.kind << " " << c.typed;
    EXPECT_EQ(d.by, "terminal");
  }
}

TEST(ConfirmQuestion, OptionsAndWords) {
  // Words on either side of "-options" join into the question, the extra body follows after a
  // blank line, and repeated "-options" groups add up in order.
  ConfirmQuestion q = confirmQuestion({"Which", "-options", "Red | Green |", "colour?", "-options", "Blue"}, "\nmore\n");
  EXPECT_EQ(q.text, "Which colour?\n\nmore");
  EXPECT_EQ(q.options, (std::vector<std::string>{"Red", "Green", "Blue"}));
  // A trailing "-options" with nothing after it stays part of the question text.
  EXPECT_EQ(confirmQuestion({"Go", "-options"}, "").text, "Go -options");
  EXPECT_EQ(optionLine("confirm", {"Red", "Green"}), "[1] Red \u00B7 [2] Green (or type an answer)");
  EXPECT_EQ(optionLine("confirm", {}), "[y] yes \u00B7 [n] no (or type an answer)");
  // A limit of 0 is raised to 30, 1000 becomes 985, and even INT64_MIN is held at the 30 floor.
  EXPECT_EQ(questionLimit(0).count(), 30);
  EXPECT_EQ(questionLimit(1000).count(), 985);
  EXPECT_EQ(questionLimit(INT64_MIN).count(), 30);
}

}  // namespace
}  // namespace qel
