/*
 * readFileEnd opens the file, takes its size from fstat and preads the last min(size, maxBytes)
 * bytes. For example, a 1000-byte file with maxBytes 300 is read from offset 700.
 */
#include "sys/file_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel {

Result<std::string> readFileEnd(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoStatus("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return errnoStatus("stat " + path, err);
  }
  // A negative reported size counts as an empty file.
  size_t size = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  size_t want = size < maxBytes ? size : maxBytes;
  off_t at = static_cast<off_t>(size - want);
  std::string out(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out.data() + got, want - got, at + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoStatus("read " + path, err);
    }
    if (n == 0) break;  // shorter than it was a moment ago
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Shrinks the result when the file became shorter while it was read.
  out.resize(got);
  return out;
}

}  // namespace qel
