// The one rule that turns a path from the agent or the web console into a path
// on this machine. Pure apart from reading the home folder.
#pragma once

#include <string>

namespace qel {

// "~" and "~/x" go under the home folder (an unknown home reads as ""), a path
// that starts with "/" is kept as it is (not cleaned), and anything else,
// "~user/x" and "" included, is joined to `dir` and cleaned lexically.
std::string abs(const std::string& dir, const std::string& path);

}  // namespace qel
