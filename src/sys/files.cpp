/*
 * File helpers that report failures as Status or Result carrying the errno text. They read whole
 * files, create directory chains, write files atomically or exclusively, stat paths and list
 * folders. Pure string functions handle paths, and cleanPath underlies joinPath, dirName and
 * absolutePath.
 */
#include "sys/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "sys/large_buffer.h"
#include "sys/unique_file.h"

namespace qel {

// Cap on reads of non-regular files, which have no length to size the buffer from.
constexpr size_t kMaxUnsizedRead = size_t{64} << 20;

// Continues after short writes from where they stopped and retries EINTR, so it returns only after
// all of data is written or on an error.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoStatus("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

namespace {

Result<std::string> readWhole(const std::string& path, bool regularOnly) {
  // Non-blocking: a named pipe without a writer must not hold the request.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errnoStatus("open " + path, errno);
  struct stat st;
  // A failed fstat counts as non-regular, which takes the size-less path with its read cap.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regularOnly && !regular) {
    ::close(fd);
    return Status(Code::kInvalidArgument, "not a regular file");
  }
  // Sized once from the file's length, so a large file is not copied as it grows.
  size_t expected = regular ? static_cast<size_t>(st.st_size) : 0;
  std::string out;
  reserveLarge(out, expected);
  // The known length is read in place; bytes beyond it go through the 64 KiB buffer and are
  // appended.
  out.resize(expected);
  size_t got = 0;
  for (;;) {
    char more[65536];
    bool intoOut = got < out.size();
    ssize_t n = intoOut ? ::read(fd, out.data() + got, out.size() - got) : ::read(fd, more, sizeof more);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoStatus("read " + path, err);
    }
    if (n == 0) break;
    if (!intoOut) out.append(more, static_cast<size_t>(n));  // the file grew, or has no length
    got += static_cast<size_t>(n);
    if (!regular && got > kMaxUnsizedRead) {  // /dev/zero and its kind never end
      ::close(fd);
      return errnoStatus("read " + path, EFBIG);
    }
  }
  ::close(fd);
  // Trims the result when the file ended before its stat length.
  out.resize(got);
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) { return readWhole(path, false); }

Result<std::string> readRegularFile(const std::string& path) { return readWhole(path, true); }

// Creates parents first by recursing on dirName. The recursion stops at a path that exists, or at
// "/" or "." whose dirName is itself; for "a/b", the call on "." finds a directory and returns.
Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    // An existing non-directory is an error, not something to replace.
    return Status(Code::kExists, "mkdir " + path + ": not a directory");
  }
  std::string parent = dirName(path);
  if (parent != path) {
    Status s = makeDirs(parent, mode);
    if (!s.ok()) return s;
  }
  // EEXIST is accepted because another process may create the folder between the stat and the
  // mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errnoStatus("mkdir " + path, errno);
  return Status::Ok();
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // A new file of a random name, created exclusively: a link or file planted
  // at a name known in advance is never written through.
  Result<UniqueFile> created = createUniqueFile(path + ".tmp-");
  if (!created.ok()) return created.status();
  int fd = created->fd;
  const std::string& tmp = created->path;
  ::fchmod(fd, mode);
  Status s = writeAll(fd, data, tmp);
  // Synced before the rename, so the name never points at data that has not reached the disk.
  if (s.ok() && ::fsync(fd) != 0) s = errnoStatus("sync " + tmp, errno);
  ::close(fd);
  // rename replaces the target in one step, so readers see either the old file or the whole new
  // one.
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) s = errnoStatus("rename " + tmp, errno);
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return s;
  }
  // Syncing the folder makes the rename itself durable; if the folder cannot be opened, that step
  // is skipped.
  int dir = ::open(dirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Status::Ok();
}

Status createExclusive(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes the call fail with EEXIST when the path already exists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errnoStatus("create " + path, errno);
  Status s = writeAll(fd, data, path);
  if (s.ok() && ::fsync(fd) != 0) s = errnoStatus("sync " + path, errno);
  // A close error is reported only when nothing failed earlier.
  if (::close(fd) != 0 && s.ok()) s = errnoStatus("close " + path, errno);
  // A file we created but could not fill is removed: left half-written it
  // would stand in the way of the next creator.
  if (!s.ok()) ::unlink(path.c_str());
  return s;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoStatus("remove " + path, errno);
  return Status::Ok();
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoStatus("rename " + from + " " + to, errno);
  return Status::Ok();
}

// Zero when stat succeeds; otherwise the errno, such as ENOENT.
int statErrno(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

bool pathExists(const std::string& path) { return statErrno(path) == 0; }

// lstat does not follow links, so a dangling link exists here but fails pathExists.
bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<int64_t> modifiedTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoStatus("stat " + path, errno);
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

namespace {

FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.isLink = S_ISLNK(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
#ifdef __APPLE__
  const timespec& mod = st.st_mtimespec;
#else
  const timespec& mod = st.st_mtim;
#endif
  // Seconds and nanoseconds are combined, then converted to system_clock's precision.
  info.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(mod.tv_sec) + std::chrono::nanoseconds(mod.tv_nsec)));
  return info;
}

}  // namespace

Result<FileInfo> linkInfo(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errnoStatus("lstat " + path, errno);
  return infoOf(st);
}

Result<FileInfo> fileInfo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoStatus("stat " + path, errno);
  return infoOf(st);
}

Result<int> openAppend(const std::string& path, mode_t mode) {
  int fd;
  do {
    // O_APPEND makes every write land at the current end, even with other writers.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoStatus("open " + path, errno);
  return fd;
}

Status forEachName(const std::string& path, const std::function<void(std::string_view name)>& visit) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return errnoStatus("open " + path, errno);
  // readdir returns null both at the end and on an error; errno, reset before each call, tells
  // them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") visit(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return errnoStatus("readdir " + path, err);
  return Status::Ok();
}

Result<std::vector<std::string>> listDir(const std::string& path) {
  std::vector<std::string> names;
  Status read = forEachName(path, [&](std::string_view name) { names.emplace_back(name); });
  if (!read.ok()) return read;
  // Sorted by byte value, so listings compare equal across runs.
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(a + "/" + b);
}

// For example, "a/b/" gives "b", "///" gives "/" and "" gives ".".
std::string baseName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t start = path.find_last_of('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return path.substr(start, end + 1 - start);
}

std::string dirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept so that "/a" gives "/"; "a/b" gives "a" and a name without a slash gives
  // ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // Running to size inclusive takes the last segment; empty segments from repeated or trailing
  // slashes are skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." cancels the part before it. With nothing to cancel, it is kept in a relative path and
      // dropped at the root: "a/../../b" becomes "../b", and "/../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string absolutePath(const std::string& path, const std::string& cwd) {
  // An absolute path ignores cwd and is only cleaned.
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  return joinPath(cwd, path);
}

}  // namespace qel
