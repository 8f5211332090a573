// The connection check of -check: whether the relay answers and how fast,
// whether this program is the latest release, and whether the account key is
// accepted. Prints to standard output.
#pragma once

#include <string>

namespace qel {

// `relay` without a trailing "/"; `key` may be empty. Returns the exit code:
// 0 when every test passed, else 1.
int runCheck(const std::string& relay, const std::string& key);

}  // namespace qel
