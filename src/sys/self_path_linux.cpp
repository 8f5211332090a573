/*
 * Reads the executable path from the /proc/self/exe link.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "sys/self_path.h"

namespace qel {

Result<std::string> selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return errnoStatus("readlink /proc/self/exe", errno);
  // readlink truncates silently, so a full buffer may be a cut path and is refused.
  if (static_cast<size_t>(n) == sizeof buf) return Status(Code::kInternal, "executable path too long");
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace qel
