// Extended attributes of a file, ACLs included, carried over when a file is
// replaced by a new one. xattrs_linux.cpp (ACLs are attributes there) and
// xattrs_macos.cpp (attributes plus the extended ACL).
#pragma once

#include <string>

#include "sys/status.h"

namespace qel {

// Copies every extended attribute and ACL of the file at `from` onto the open
// file `to`. Fails when one of them cannot be read or set; a file system
// without attributes has none to copy.
Status copyXattrs(const std::string& from, int to);

}  // namespace qel
