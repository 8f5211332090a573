// The web console's directory browser: one folder's entries as JSON, folders
// first, at most 1000 of them. Thread-safe (reads the file system only).
#pragma once

#include <string>
#include <vector>

#include "ops/op_result.h"

namespace qel {

inline constexpr size_t kMaxListed = 1000;

// `ls` with its arguments: a path (the last one wins; "~", absolute, or taken
// from `dir`) and "-a" for hidden names, in any order; the home folder by
// default. Exit code 1 with the error's text when the folder can't be read.
OpResult list(const std::vector<std::string>& args, const std::string& dir);

}  // namespace qel
