/*
 * Both functions report kUnavailable without touching the file system, so callers name files
 * directly.
 */
#include "sys/unnamed_file.h"

namespace qel {

Result<int> openUnnamed(const std::string&, mode_t) {
  return Status(Code::kUnavailable, "no unnamed files on this system");
}

Status nameUnnamed(int, const std::string&) { return Status(Code::kUnavailable, "no unnamed files on this system"); }

}  // namespace qel
