#include "ops/paths.h"

#include "sys/files.h"
#include "sys/machine.h"

namespace qel {

std::string abs(const std::string& dir, const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) return joinPath(homeDir(), path.substr(1));
  if (!path.empty() && path[0] == '/') return path;
  return joinPath(dir, path);
}

}  // namespace qel
