#include "ops/paths.h"

#include "sys/files.h"
#include "sys/machine.h"

namespace qel {

std::string abs(const std::string& dir, const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    std::string rest = path.substr(1);
    std::string home = homeDir();
    // Nothing to join: an unknown home and a lone "~" give the empty path, not ".".
    if (home.empty() && rest.empty()) return "";
    return joinPath(home, rest);
  }
  if (!path.empty() && path[0] == '/') return path;
  return joinPath(dir, path);
}

}  // namespace qel
