// The end of a file without reading all of it (the last lines of a long log).
// Thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <string>

#include "sys/status.h"

namespace qel {

// The file's last `maxBytes` bytes, or all of it when it is shorter.
Result<std::string> readFileEnd(const std::string& path, size_t maxBytes);

}  // namespace qel
