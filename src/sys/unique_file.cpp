/*
 * Creates a file with mkostemp, which fills in the six X characters in place, so the pattern is
 * copied into a writable buffer first.
 */
#include "sys/unique_file.h"

#include <fcntl.h>
#include <stdlib.h>

#include <vector>

namespace qel {

Result<UniqueFile> createUniqueFile(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errnoStatus("create " + pattern, errno);
  return UniqueFile{fd, std::string(name.data())};
}

}  // namespace qel
