// The absolute path of the running executable, as the system reports it
// (links not resolved). self_path_linux.cpp reads /proc/self/exe;
// self_path_macos.cpp asks _NSGetExecutablePath. Thread-safe.
#pragma once

#include <string>

#include "sys/status.h"

namespace qel {

Result<std::string> selfPath();

}  // namespace qel
