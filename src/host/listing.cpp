/*
 * Prints the saved sessions: it scans the session folder for .json files and decodes each one. A
 * session belongs to this folder when its recorded dir equals `dir`, or, with no recorded dir,
 * when its name starts with "<folder>-". Matching sessions, or every one with `all`, get a line;
 * the rest are only counted. A hint on resuming closes the listing.
 */
#include "host/listing.h"

#include "host/session_names.h"
#include "proto/records.h"
#include "support/language.h"
#include "sys/console.h"
#include "sys/files.h"
#include "sys/text.h"
#include "sys/time_format.h"

namespace qel {

void listSessions(const std::string& folder, const std::string& dir, bool all) {
  std::vector<std::string> files;
  // A folder that cannot be listed counts as empty, so the "no saved sessions" line shows.
  if (Result<std::vector<std::string>> names = listDir(sessionDir()); names.ok())
    for (const std::string& name : *names)
      if (endsWith(name, ".json")) files.push_back(name);
  if (files.empty()) {
    writeStdout(L("no saved sessions") + "\n");
    return;
  }

  std::string prefix = folder + "-";
  int shown = 0, elsewhere = 0;
  for (const std::string& file : files) {
    if (startsWith(file, "_")) continue;  // The machine agent's own session.
    std::string path = joinPath(sessionDir(), file);
    SavedSession saved;
    // A file that cannot be read or decoded is still listed, with an empty SavedSession: its code
    // and relay print blank, and only the name prefix decides whether it is ours.
    if (Result<std::string> text = readFile(path); text.ok())
      if (Result<SavedSession> decoded = decodeSavedSession(*text); decoded.ok()) saved = *decoded;
    // A file that vanished since the scan has nothing left to show.
    Result<int64_t> modified = modifiedTime(path);
    if (!modified.ok()) continue;

    // Drops the five characters of ".json", e.g. "proj-work.json" becomes "proj-work".
    std::string name = file.substr(0, file.size() - 5);
    bool ours = saved.dir == dir || (saved.dir.empty() && startsWith(name, prefix));
    if (!all && !ours) {
      ++elsewhere;
      continue;
    }
    // With folder "proj", "proj-work" shows as "work  (proj-work)", so the short name a resume in
    // this folder accepts comes first.
    std::string shownName = startsWith(name, prefix) ? name.substr(prefix.size()) + "  (" + name + ")" : name;
    writeStdout(fill("%-28s code %s  %s  saved %s\n", {shownName, saved.code, saved.relay, monthDayTime(*modified)}));
    ++shown;
  }
  if (shown == 0) writeStdout(L("no saved sessions in this folder") + "\n");
  if (elsewhere > 0) writeStdout(fill(L("(%d session(s) of other folders: qel-host -list -all)\n"), {std::to_string(elsewhere)}));
  writeStdout("resume one with: qel-host <name>  (in this folder the prefix " + folder +
              "- can be left out; plain qel-host resumes " + folder + "-default)\n");
}

}  // namespace qel
