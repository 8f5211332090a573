// Images that `qel pull-img` receives, stored for the agent to open.
#pragma once

#include <string>
#include <vector>

#include "proto/records.h"
#include "sys/status.h"

namespace qel::agent {

// Writes each file into `folder` (made 0700 when missing) under its cleaned
// last name element, replacing a file of that name; a name that repeats within
// the list gets a number in front. Returns the absolute paths, in order.
Result<std::vector<std::string>> storeImages(const std::string& folder, const std::vector<File>& files);

// The last element of `name` with every run of characters other than letters,
// digits, ".", "_" and "-" made one "_"; "image" when nothing usable is left.
std::string cleanImageName(const std::string& name);

}  // namespace qel::agent
