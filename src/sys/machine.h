// Facts about this machine and process: home folder, login and host names,
// current folder, environment. Thread-safe except setEnv (start-up only).
#pragma once

#include <string>
#include <vector>

namespace qel {

// $HOME, else the password database; empty when neither knows.
std::string homeDir();
// The login name of the current user; empty when it cannot be determined.
std::string userName();
// The machine's host name; empty when it cannot be read.
std::string hostName();
// The current folder; empty on error.
std::string currentDir();
// The environment variable's value, empty when unset.
std::string getEnv(const char* name);
// This process's environment as "NAME=value" entries.
std::vector<std::string> environment();
// REQUIRES: no other thread runs (start-up).
void setEnv(const char* name, const std::string& value);
// REQUIRES: no other thread runs (start-up).
void unsetEnv(const char* name);

}  // namespace qel
