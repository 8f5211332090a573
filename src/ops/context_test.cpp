/*
 * Tests collectContext against a temporary home that holds a work folder. Each table case creates
 * its files, then compares the whole text: the header, the per-file dividers, trimming, read
 * order, and which files are passed over. A second test shows that an empty home still reads the
 * working folder.
 */
#include "ops/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "temp_home.h"

namespace qel {
namespace {

using testing::TempHome;

// The fixed skills header that collectContext puts before the skill lines.
constexpr const char* kSkillsHeader =
    "\n=== [USER SKILLS] ===\nWhen a name fits the task, qel read <dir>/<name>/SKILL.md first.\n";

// Each case gets a fresh TempHome with a work folder; dirIsHome makes the working folder the home
// itself, and the private folder is always home/.qel-host.
TEST(CollectContext, GathersInstructionsAndSkillsOverAHome) {
  struct Case {
    const char* what;
    std::function<void(const TempHome&)> setUp;
    bool dirIsHome;
    std::function<std::string(const TempHome&)> want;
  } cases[] = {
      {"nothing", [](const TempHome&) {}, false, [](const TempHome&) { return ""; }},
      {"only dir/AGENTS.md, exact bytes",
       [](const TempHome& h) { h.write("work/AGENTS.md", "\n  Use tabs.\r\n\n"); }, false,
       [](const TempHome& h) {
         // Surrounding white space, including the carriage return, is trimmed, and one line break
         // follows the text.
         return "=== [USER INSTRUCTIONS] ===\n\n--- " + h.path("work/AGENTS.md") + " ---\nUse tabs.\n";
       }},
      {"a blank file is left out",
       [](const TempHome& h) { h.write(".claude/CLAUDE.md", " \n\t\n"); }, false,
       [](const TempHome&) { return ""; }},
      {"in order, a link to /dev/zero passed over",
       [](const TempHome& h) {
         // Written out of order on purpose: the result follows read order, home files before the
         // working folder's.
         h.write("work/CLAUDE.md", "dir claude");
         h.write(".codex/AGENTS.md", "codex");
         h.write(".claude/CLAUDE.md", "claude");
         ::symlink("/dev/zero", h.path("work/AGENTS.md").c_str());
       },
       false,
       [](const TempHome& h) {
         // work/AGENTS.md is missing because its link leads to /dev/zero, which is not a regular
         // file.
         return "=== [USER INSTRUCTIONS] ===\n\n--- " + h.path(".claude/CLAUDE.md") + " ---\nclaude\n\n--- " +
                h.path(".codex/AGENTS.md") + " ---\ncodex\n\n--- " + h.path("work/CLAUDE.md") + " ---\ndir claude\n";
       }},
      {"a link into the host's own state folder passed over",
       [](const TempHome& h) {
         // The link from work/AGENTS.md leads into the private folder, so this content must not
         // appear.
         h.write(".qel-host/device.key", "secret");
         h.write("work/CLAUDE.md", "dir claude");
         ::symlink("../.qel-host/device.key", h.path("work/AGENTS.md").c_str());
       },
       false,
       [](const TempHome& h) {
         return "=== [USER INSTRUCTIONS] ===\n\n--- " + h.path("work/CLAUDE.md") + " ---\ndir claude\n";
       }},
      {"dir = home reads each file once",
       [](const TempHome& h) {
         // With dir equal to home both names are in both lists; each is read once, in home order.
         h.write("AGENTS.md", "agents");
         h.write("CLAUDE.md", "claude");
       },
       true,
       [](const TempHome& h) {
         return "=== [USER INSTRUCTIONS] ===\n\n--- " + h.path("AGENTS.md") + " ---\nagents\n\n--- " +
                h.path("CLAUDE.md") + " ---\nclaude\n";
       }},
      {"skills: name order, first folder wins, hidden names, no SKILL.md left out",
       [](const TempHome& h) {
         // pdf in the later folders is already listed and empty has no SKILL.md, so .agents adds
         // no line.
         h.write(".claude/skills/pdf/SKILL.md", "x");
         h.write(".claude/skills/.hidden/SKILL.md", "x");
         h.write(".claude/skills/Zeta/SKILL.md", "x");
         h.makeDir(".claude/skills/SKILL.md/SKILL.md");  // any entry of that name counts
         h.write(".claude/skills/empty/README.md", "x");
         h.write(".codex/skills/pdf/SKILL.md", "x");
         h.write(".codex/skills/lint/SKILL.md", "x");
         h.write(".agents/skills/pdf/SKILL.md", "x");
       },
       false,
       [](const TempHome&) {
         // The expected order is byte order: the dot name first, uppercase before lowercase.
         return std::string(kSkillsHeader) +
                "~/.claude/skills/: .hidden, SKILL.md, Zeta, pdf\n~/.codex/skills/: lint\n";
       }},
  };
  for (const Case& c : cases) {
    TempHome home;
    ASSERT_TRUE(home.makeDir("work"));
    c.setUp(home);
    std::string dir = c.dirIsHome ? home.path() : home.path("work");
    EXPECT_EQ(collectContext(home.path(), dir, home.path(".qel-host")), c.want(home)) << c.what;
  }
}

// An empty home drops every home file and skill folder; the file is still found through the
// working folder.
TEST(CollectContext, AnUnknownHomeLeavesOnlyTheWorkingFolder) {
  TempHome home;
  ASSERT_TRUE(home.write("AGENTS.md", "here"));
  EXPECT_EQ(collectContext("", home.path()),
            "=== [USER INSTRUCTIONS] ===\n\n--- " + home.path("AGENTS.md") + " ---\nhere\n");
}

}  // namespace
}  // namespace qel
