// A file written in a folder under no name, given one only once it is whole:
// a process killed while writing it leaves nothing behind. Linux has it
// (O_TMPFILE, unnamed_file_linux.cpp); elsewhere, and on file systems without
// it, opening fails with kUnavailable and the caller names its file at once.
#pragma once

#include <sys/types.h>

#include <string>

#include "sys/status.h"

namespace qel {

// A new unnamed regular file in `folder`, open for writing, with `mode` (less
// the umask); the caller closes it.
Result<int> openUnnamed(const std::string& folder, mode_t mode);

// Gives the unnamed file open as `fd` the name `path`, which must not exist
// (kExists when it does).
Status nameUnnamed(int fd, const std::string& path);

}  // namespace qel
