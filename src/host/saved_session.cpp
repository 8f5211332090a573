/*
 * Reads, writes and removes session files. The calls without a name use the global sessionName,
 * and a save creates the sessions folder first.
 */
#include "host/saved_session.h"

#include "host/session_names.h"
#include "host/state_dirs.h"
#include "sys/files.h"

namespace qel {

// Reads sessionName at the moment of the call, so it follows whatever name start-up set last.
Result<SavedSession> loadSavedSession() { return loadSavedSession(sessionName); }

Result<SavedSession> loadSavedSession(const std::string& name) {
  Result<std::string> text = readFile(sessionFileOf(name));
  if (!text.ok()) return text.status();
  return decodeSavedSession(*text);
}

Status saveSession(const SavedSession& session) {
  Status made = makeStateDir("sessions");
  if (!made.ok()) return made;
  return writeFileAtomic(sessionFile(), encodeSavedSession(session), 0600);
}

// Ignores a missing file or a failed removal.
void forgetSession() { (void)removeFile(sessionFile()); }

}  // namespace qel
