#include "ops/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "ops/paths.h"
#include "sys/files.h"
#include "sys/unnamed_file.h"
#include "sys/xattrs.h"

namespace qel {
namespace {

// Writes every part in order, many parts per call.
Status writeAll(int fd, std::span<const std::string_view> parts, const std::string& shownPath) {
  std::vector<iovec> vec;
  vec.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  size_t next = 0;     // first part not yet queued
  size_t skip = 0;     // bytes of vec's first entry already written
  for (;;) {
    vec.clear();
    for (size_t k = next; k < parts.size() && vec.size() < IOV_MAX; ++k) {
      if (parts[k].empty()) continue;
      vec.push_back({const_cast<char*>(parts[k].data()), parts[k].size()});
    }
    if (vec.empty()) return Status::Ok();
    vec[0].iov_base = static_cast<char*>(vec[0].iov_base) + skip;
    vec[0].iov_len -= skip;
    ssize_t n = ::writev(fd, vec.data(), static_cast<int>(vec.size()));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errnoStatus("write " + shownPath, errno);
    }
    // Advance past what was written: whole parts, then into the next one.
    size_t written = static_cast<size_t>(n) + skip;
    skip = 0;
    while (next < parts.size()) {
      if (parts[next].empty()) {
        ++next;
        continue;
      }
      if (written < parts[next].size()) {
        skip = written;
        break;
      }
      written -= parts[next].size();
      ++next;
    }
  }
}

std::string tempName(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  char suffix[64];
  auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::snprintf(suffix, sizeof suffix, ".qel-%d-%u-%llx", static_cast<int>(::getpid()), counter.fetch_add(1),
                static_cast<unsigned long long>(ticks) & 0xffffffULL);
  return folder + "." + base + suffix;
}

// The classic way: truncate the file and write the content in its place.
// Opened without blocking, so a named pipe without a reader fails at once
// instead of holding the request; then writes block as usual.
Status writeInPlace(const std::string& path, std::span<const std::string_view> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return errnoStatus("open " + path, errno);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  Status s = writeAll(fd, data, path);
  if (::close(fd) != 0 && s.ok()) s = errnoStatus("close " + path, errno);
  return s;
}

enum class Outcome { kDone, kFailed, kInPlace };

// Writes the content beside `target` and renames it over it. kInPlace: the
// rename route cannot keep the file what it is (nothing was changed).
Outcome replaceByRename(const std::string& path, const std::string& target, const struct stat* old,
                        std::span<const std::string_view> data, Status& error) {
  // A new file gets 0644 less the umask, as open() would give it.
  const mode_t mode = old ? 0600 : 0644;
  std::string tmp;  // the temporary file's name; empty while it has none
  // Unnamed until it is whole, where the system allows: a kill part-way leaves
  // nothing behind. Otherwise named at once, and removed on every failure.
  Result<int> unnamed = openUnnamed(dirName(target), mode);
  int fd = unnamed.ok() ? *unnamed : -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = tempName(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    int err = errno;
    // Out of space or quota: writing in place would fail the same way, after
    // truncating the file.
    if (err == ENOSPC || err == EDQUOT) {
      error = errnoStatus("write " + path, err);
      return Outcome::kFailed;
    }
    return Outcome::kInPlace;  // a folder we may not create files in, and the like
  }
  auto giveUp = [&](Outcome outcome) {
    ::close(fd);
    if (!tmp.empty()) ::unlink(tmp.c_str());
    return outcome;
  };
  if (old) {
    if ((old->st_uid != ::geteuid() || old->st_gid != ::getegid()) && ::fchown(fd, old->st_uid, old->st_gid) != 0)
      return giveUp(Outcome::kInPlace);
    if (::fchmod(fd, old->st_mode & 07777) != 0) return giveUp(Outcome::kInPlace);
    // Attributes and ACLs that cannot be carried over stay on the file itself.
    if (!copyXattrs(target, fd).ok()) return giveUp(Outcome::kInPlace);
  }
  error = writeAll(fd, data, path);
  if (!error.ok()) return giveUp(Outcome::kFailed);
  for (int attempt = 0; attempt < 16 && tmp.empty(); ++attempt) {
    std::string name = tempName(target);
    error = nameUnnamed(fd, name);
    if (error.ok()) tmp = name;
    else if (error.code() != Code::kExists) return giveUp(Outcome::kFailed);  // in place could lose the old content
  }
  if (tmp.empty()) return giveUp(Outcome::kFailed);
  if (::close(fd) != 0) {
    error = errnoStatus("write " + path, errno);
    ::unlink(tmp.c_str());
    return Outcome::kFailed;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // A target that cannot be renamed over (a mount point, say) is written in place.
    ::unlink(tmp.c_str());
    return Outcome::kInPlace;
  }
  return Outcome::kDone;
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view data) {
  std::string_view parts[] = {data};
  return replaceFile(path, parts);
}

Status replaceFile(const std::string& path, std::span<const std::string_view> data) {
  std::string target = resolveLinks(path);
  struct stat st;
  const struct stat* old = nullptr;
  bool viaRename = false;
  if (::stat(target.c_str(), &st) == 0) {
    old = &st;
    // A rename needs only the folder's permission: a file the user made
    // read-only is written in place, which fails as their own shell would.
    viaRename = S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
  } else {
    viaRename = errno == ENOENT;  // other errors: let open() report them
  }
  if (viaRename) {
    Status error;
    Outcome outcome = replaceByRename(path, target, old, data, error);
    if (outcome == Outcome::kDone) return Status::Ok();
    if (outcome == Outcome::kFailed) return error;
  }
  return writeInPlace(path, data);
}

OpResult write(const std::vector<std::string>& args, std::string_view content, const std::string& dir) {
  if (args.size() != 1) return {"usage: write <path>", 2};
  std::string path = abs(dir, args[0]);
  // Only "nothing is there" makes the file new; any other answer counts as existing.
  bool created = statErrno(path) == ENOENT;
  Status s = makeDirs(dirName(path), 0755);
  if (!s.ok()) return {s.message(), 1};
  s = replaceFile(path, content);
  if (!s.ok()) return {s.message(), 1};
  size_t lines = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  return {std::string(created ? "created" : "updated") + " " + path + " (" + std::to_string(lines) + " lines, " +
              std::to_string(content.size()) + " bytes)",
          0};
}

}  // namespace qel
