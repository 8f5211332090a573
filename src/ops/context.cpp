/*
 * Builds the agent's context text from the instruction files in the home folder and then the
 * working folder. Paths already read, paths inside privateDir, anything that is not a regular
 * file, and blank files are passed over; the rest are trimmed and placed under one header. After
 * that comes a list of the skill names from each home skill folder. Only an entry holding SKILL.md
 * counts, and a name is listed once, under the first folder that has it.
 */
#include "ops/context.h"

#include <set>
#include <vector>

#include "ops/paths.h"
#include "sys/files.h"
#include "sys/text.h"

namespace qel {
namespace {

// Under the home folder, in the order they are read.
const char* const kHomeInstructions[] = {".claude/CLAUDE.md", ".codex/AGENTS.md", "AGENTS.md", "CLAUDE.md"};
// Read after the home files, so the working folder's instructions come last.
const char* const kDirInstructions[] = {"AGENTS.md", "CLAUDE.md"};
// Searched in this order; a name an earlier folder listed is left out of later ones.
const char* const kSkillFolders[] = {".claude/skills", ".codex/skills", ".agents/skills"};

}  // namespace

std::string collectContext(const std::string& home, const std::string& dir, const std::string& privateDir) {
  std::vector<std::string> paths;
  if (!home.empty())
    for (const char* name : kHomeInstructions) paths.push_back(joinPath(home, name));
  for (const char* name : kDirInstructions) paths.push_back(joinPath(dir, name));

  std::string text;
  std::set<std::string> taken;
  for (const std::string& path : paths) {
    if (!taken.insert(path).second) continue;  // the working folder is the home folder
    if (!privateDir.empty() && inFolder(privateDir, path)) continue;
    // Regular files only: a link to a device that never ends is passed over.
    Result<std::string> content = readRegularFile(path);
    if (!content.ok()) continue;
    std::string trimmed = trimSpace(*content);
    if (trimmed.empty()) continue;
    // The header is written once, before the first file with content, so no such file leaves the
    // text empty.
    if (text.empty()) text = "=== [USER INSTRUCTIONS] ===\n";
    text += "\n--- " + path + " ---\n" + trimmed + "\n";
  }

  std::vector<std::string> lines;
  std::set<std::string> skills;
  for (const char* folder : kSkillFolders) {
    // Without a home there are no skill folders to look in.
    if (home.empty()) break;
    Result<std::vector<std::string>> entries = listDir(joinPath(home, folder));
    if (!entries.ok()) continue;
    std::vector<std::string> names;
    // Any entry with a SKILL.md under it counts; the set keeps only a name's first appearance
    // across folders.
    for (const std::string& name : *entries)
      if (entryExists(joinPath(joinPath(home, folder), name + "/SKILL.md")) && skills.insert(name).second)
        names.push_back(name);
    // A folder with no new names adds no line.
    if (!names.empty()) lines.push_back("~/" + std::string(folder) + "/: " + join(names, ", "));
  }
  if (!lines.empty())
    text += "\n=== [USER SKILLS] ===\nWhen a name fits the task, qel read <dir>/<name>/SKILL.md first.\n" +
            join(lines, "\n") + "\n";
  return text;
}

}  // namespace qel
