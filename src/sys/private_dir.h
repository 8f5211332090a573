// Folders that hold this user's private state (tokens, keys, logs), judged as
// ssh judges ~/.ssh: owned by this user (or root) and writable by nobody else.
// Otherwise another local user could plant files or links in them, or swap
// what is there. Thread-safe (no shared state).
#pragma once

#include <sys/types.h>

#include <string>

#include "sys/status.h"

namespace qel {

// OK when `path` is absent, not a folder, or a private folder (links
// followed); otherwise a kPermissionDenied status whose message says what is
// wrong and how to mend it.
Status checkPrivateDir(const std::string& path);

// Creates the folder (and missing parents) with `mode` when it is absent,
// then checks it as above.
Status makePrivateDir(const std::string& path, mode_t mode);

}  // namespace qel
