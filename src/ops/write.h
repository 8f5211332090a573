// The agent's `write`, and the one way both write and edit put a file's new
// content in place.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ops/op_result.h"
#include "sys/status.h"

namespace qel {

// Writes `content` as the file's whole content, creating it and its folders.
OpResult write(const std::vector<std::string>& args, std::string_view content, const std::string& dir);

// Puts `data` in place as the whole content of the file at `path` (the file a
// symbolic link points to, the link kept). The content goes to a temporary file
// in the same folder that is renamed over the target, so a failure part-way
// leaves the old content; the target keeps its mode, owner, extended attributes
// and ACLs. Where a rename cannot keep the file what it is (several hard links,
// not a regular file, a file this process may not write, an owner or attribute
// we cannot give, a folder we may not create files in) the file is truncated
// and written in place. A new file gets 0644 before the umask.
// Errors read "open <path>: ..." or "write <path>: ...".
Status replaceFile(const std::string& path, std::string_view data);
// The same with the content given as consecutive parts, written as they are.
Status replaceFile(const std::string& path, std::span<const std::string_view> parts);

}  // namespace qel
