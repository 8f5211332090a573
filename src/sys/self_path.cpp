/*
 * Caches selfPath() in a function-local static, computed once on the first call.
 */
#include "sys/self_path.h"

namespace qel {

const Result<std::string>& startupPath() {
  static const Result<std::string> path = selfPath();
  return path;
}

}  // namespace qel
