/*
 * Asks dyld for the executable path, first for its size.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "sys/self_path.h"

namespace qel {

Result<std::string> selfPath() {
  uint32_t size = 0;
  // A null buffer fails but sets size to the length needed, terminator included.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Status(Code::kInternal, "executable path unavailable");
  return std::string(buf.data());
}

}  // namespace qel
