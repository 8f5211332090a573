// A new file under a name no one could know in advance: `prefix` followed by
// six random characters, created exclusively (mode 0600), so a link or file
// planted beside it is never opened or written through.
#pragma once

#include <string>

#include "sys/status.h"

namespace qel {

struct UniqueFile {
  int fd = -1;       // open for writing, close-on-exec; the caller closes it
  std::string path;  // the name it was given
};

Result<UniqueFile> createUniqueFile(const std::string& prefix);

}  // namespace qel
