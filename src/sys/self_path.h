// The absolute path of the running executable, as the system reports it
// (links not resolved). self_path_linux.cpp reads /proc/self/exe;
// self_path_macos.cpp asks _NSGetExecutablePath. Thread-safe.
#pragma once

#include <string>

#include "sys/status.h"

namespace qel {

Result<std::string> selfPath();

// selfPath() as it was when first asked, which start-up does before anything
// else. Launching a copy of this program goes through it: once the program's
// file is replaced (an update, a reinstall), /proc/self/exe reads
// "<path> (deleted)", while the path taken at start names the new file.
const Result<std::string>& startupPath();

}  // namespace qel
