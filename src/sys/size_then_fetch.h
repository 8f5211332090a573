// A size-then-fetch system call (extended attributes and their names), retried
// while the value grows under us. Internal to the attribute layers of sys/.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>

#include "sys/status.h"

namespace qel {

// `fetch(buf, size)` answers the size with a null buffer and fills the buffer
// otherwise. A file system without attributes has none: an empty answer.
template <typename Fetch>
Result<std::string> fetchGrowing(Fetch fetch, const std::string& context) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = fetch(nullptr, 0);
    if (size < 0 && errno == ENOTSUP) return std::string();
    if (size < 0) return errnoStatus(context, errno);
    std::string buf(static_cast<size_t>(size), '\0');
    ssize_t got = fetch(buf.data(), buf.size());
    if (got >= 0) {
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
    if (errno != ERANGE) return errnoStatus(context, errno);
  }
  return errnoStatus(context, ERANGE);
}

}  // namespace qel
