#include "sys/replacement_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "sys/files.h"
#include "sys/unique_file.h"

namespace qel {
namespace {

// The process's umask. Reading it means setting it for a moment; the update
// runs before the program starts threads of its own.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

Result<ReplacementFile> ReplacementFile::create(const std::string& target, mode_t mode) {
  Result<UniqueFile> created = createUniqueFile(target + ".new-");
  if (!created.ok()) return created.status();
  int fd = created->fd;
  std::string path = std::move(created->path);
  // Held until the file is closed, by us or by our death.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  if (::fchmod(fd, mode & ~currentUmask()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return errnoStatus("chmod " + path, err);
  }
  return ReplacementFile(target, std::move(path), fd);
}

void ReplacementFile::removeLeftovers(const std::string& target) {
  std::string prefix = baseName(target) + ".new-";
  std::string folder = dirName(target);
  std::vector<std::string> found;
  (void)forEachName(folder, [&](std::string_view name) {
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix) found.emplace_back(name);
  });
  for (const std::string& name : found) {
    std::string path = joinPath(folder, name);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Only our own regular files, and only once no writer holds them.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(path.c_str());
    ::close(fd);
  }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : target_(std::move(other.target_)), path_(std::exchange(other.path_, "")), fd_(std::exchange(other.fd_, -1)) {}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status ReplacementFile::append(std::string_view data) {
  if (fd_ < 0) return Status(Code::kInternal, "write " + path_ + ": file is closed");
  return writeAll(fd_, data, path_);
}

Status ReplacementFile::replaceTarget() {
  if (fd_ < 0) return Status(Code::kInternal, "rename " + path_ + ": file is closed");
  // Synced before the rename: a crash leaves the old program or the whole new one.
  Status s = ::fsync(fd_) == 0 ? Status::Ok() : errnoStatus("sync " + path_, errno);
  if (::close(std::exchange(fd_, -1)) != 0 && s.ok()) s = errnoStatus("close " + path_, errno);
  if (!s.ok()) return s;
  if (::rename(path_.c_str(), target_.c_str()) != 0) return errnoStatus("rename " + path_, errno);
  path_.clear();
  return Status::Ok();
}

}  // namespace qel
