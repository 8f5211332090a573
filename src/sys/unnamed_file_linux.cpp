#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sys/unnamed_file.h"

namespace qel {

Result<int> openUnnamed(const std::string& folder, mode_t mode) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  int err = errno;
  // Kernels and file systems without unnamed files say so in one of these ways.
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) return Status(Code::kUnavailable, "no unnamed files here");
  return errnoStatus("create in " + folder, err);
}

Status nameUnnamed(int fd, const std::string& path) {
  // Linking the descriptor itself needs a privilege; its /proc entry does not.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return Status::Ok();
  return errnoStatus("link " + path, errno);
}

}  // namespace qel
