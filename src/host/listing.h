// `qel-host -list`: the sessions saved for this folder (or every folder).
#pragma once

#include <string>

namespace qel {

// Writes the listing to standard output.
void listSessions(const std::string& folder, const std::string& dir, bool all);

}  // namespace qel
