/*
 * Tests parseOptions and usageText against a fixed default relay. They cover the dash and "="
 * forms, where option parsing stops, the defaults, each error message, the help outcome, and that
 * usage keeps declaration order and shows defaults.
 */
#include "host/options.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

// A fixed default, so a test can see it come through unchanged when -relay is absent.
ParsedOptions parse(std::vector<std::string> args) { return parseOptions(args, "https://relay.test/ack/qel"); }

TEST(Options, AcceptsOneOrTwoDashesAndEqualsValues) {
  ParsedOptions p = parse({"--relay=http://x/", "-name", "work", "-new", "--mode", "ask", "-debug=false"});
  ASSERT_EQ(p.outcome, ParsedOptions::Outcome::kRun);
  EXPECT_EQ(p.options.relay, "http://x/");
  EXPECT_EQ(p.options.name, "work");
  EXPECT_TRUE(p.options.isNew);
  EXPECT_EQ(p.options.mode, "ask");
  EXPECT_FALSE(p.options.debug);
}

TEST(Options, StopAtTheFirstNonOption) {
  ParsedOptions p = parse({"x", "-new"});
  ASSERT_EQ(p.outcome, ParsedOptions::Outcome::kRun);
  EXPECT_FALSE(p.options.isNew);
  EXPECT_EQ(p.options.positional, (std::vector<std::string>{"x", "-new"}));

  // The "--" is dropped and does not show up as positional, and the "-list" after it is not parsed
  // as an option.
  p = parse({"-all", "--", "-list"});
  EXPECT_TRUE(p.options.all);
  EXPECT_FALSE(p.options.list);
  EXPECT_EQ(p.options.positional, (std::vector<std::string>{"-list"}));
}

TEST(Options, DefaultsComeFromTheBuild) {
  ParsedOptions p = parse({});
  EXPECT_EQ(p.options.relay, "https://relay.test/ack/qel");
  EXPECT_EQ(p.options.mode, "full");
}

TEST(Options, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParsedOptions::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-h"}, ParsedOptions::Outcome::kHelp, ""},
      {{"--help"}, ParsedOptions::Outcome::kHelp, ""},
      {{"-bogus"}, ParsedOptions::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"-relay"}, ParsedOptions::Outcome::kError, "flag needs an argument: -relay"},
      {{"-new=maybe"}, ParsedOptions::Outcome::kError, "invalid boolean value \"maybe\" for -new: parse error"},
      {{"---x"}, ParsedOptions::Outcome::kError, "bad flag syntax: ---x"},
  };
  for (const Case& c : cases) {
    ParsedOptions p = parse(c.args);
    // Streams the first argument so that a failing case names itself.
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Options, UsageListsEveryOptionInDeclarationOrder) {
  std::string usage = usageText("https://relay.test/ack/qel");
  // A bool entry ends in a newline right after its name, and a string entry in " string", so each
  // entry checks the option's kind as well as its name.
  const char* order[] = {"-relay string", "-dir string", "-new\n", "-name string", "-list\n", "-all\n",
                         "-key string",   "-mode string", "-group string", "-headless\n", "-daemon\n", "-app\n",
                         "-debug\n",      "-check\n",     "-version\n",    "-no-update\n", "-lang string"};
  size_t at = 0;
  for (const char* o : order) {
    // Each search starts at the previous match, so an entry listed out of order is not found.
    size_t found = usage.find(std::string("  ") + o, at);
    ASSERT_NE(found, std::string::npos) << o;
    at = found;
  }
  // Only non-empty defaults print: relay's comes from the argument, and mode's from the Options
  // initializer.
  EXPECT_NE(usage.find("relay base URL (default \"https://relay.test/ack/qel\")"), std::string::npos);
  EXPECT_NE(usage.find("/mode in the session (default \"full\")"), std::string::npos);
}

}  // namespace
}  // namespace qel
