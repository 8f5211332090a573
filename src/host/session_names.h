// Session names and the paths of the state folder ~/.qel-host. The
// process-wide values are written by start-up before other threads start.
#pragma once

#include <string>

namespace qel {

// The current session name: "<folder>-default" by default, "_daemon" in the
// machine-agent modes.
extern std::string sessionName;
// The -group value, sent with every registration.
extern std::string sessionGroup;

// ~/.qel-host (relative to the current folder when the home is unknown).
std::string stateDir();
// ~/.qel-host/sessions
std::string sessionDir();
// sessionDir()/<last path element of sessionName>.json
std::string sessionFile();
// sessionDir()/<last path element of name>.json
std::string sessionFileOf(const std::string& name);
// ~/.qel-host/key
std::string keyFile();

// The session name for a name the user gave, in folder `folder`: F-N if that is
// saved, else N if that is saved, else N when it starts with "F-", else F-N.
std::string resolveName(const std::string& folder, const std::string& name);
// The first "F-n" (n = 2, 3, …) without a saved file.
std::string nextFreeName(const std::string& folder);
// The account key: the flag value, else $QEL_KEY, else the trimmed key file.
std::string loadKey(const std::string& flag);

}  // namespace qel
