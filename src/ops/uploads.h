// Files the user attaches to a web-console message, stored in the working
// folder's `.qel-uploads`, with one line per file that tells the agent where
// it now is. Thread-safe: two messages never share a stored name.
#pragma once

#include <string>
#include <vector>

#include "proto/records.h"
#include "sys/time_format.h"

namespace qel {

// The last element of an attachment's name with every run of characters that
// are not letters, digits, ".", "_" or "-" made one "_".
std::string cleanUploadName(const std::string& name);

// The stored name: the clock stamp ("094502"), "-", the cleaned name with
// "-<copy>" before its extension from the second copy on, its stem shortened
// to fit a file name's 255 bytes.
std::string storedUploadName(const std::string& stamp, const std::string& cleaned, int copy);

// Stores each file under `dir`/.qel-uploads (made 0755 only when there are
// files) without replacing anything there, and returns one line per file in
// order: "[attached file: .qel-uploads/<stored> (<n> bytes)]" with a pull-img
// hint for images, or "[attachment <name> could not be saved: <error>]".
std::vector<std::string> saveUploads(const std::vector<File>& files, const std::string& dir,
                                     SystemTime now = std::chrono::system_clock::now());

}  // namespace qel
