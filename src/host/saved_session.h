// The saved-session file of the current session name (~/.qel-host/sessions/<name>.json).
#pragma once

#include "proto/records.h"
#include "sys/status.h"

namespace qel {

Result<SavedSession> loadSavedSession();
// The saved session of another name (its last path element names the file).
Result<SavedSession> loadSavedSession(const std::string& name);
// Written as compact JSON, 0600 in a 0700 folder, replaced atomically.
Status saveSession(const SavedSession& session);
void forgetSession();

}  // namespace qel
