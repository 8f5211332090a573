/*
 * Manages a per-test folder with plain POSIX calls. The constructor makes it with mkdtemp under
 * TMPDIR and stores its resolved path. Every helper turns its relative argument into an absolute
 * path with path(), and the destructor deletes the tree. write() and makeDir() first create
 * missing parents, then set exactly the mode they were given, whatever the umask.
 */
#include "temp_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qel::testing {
namespace {

// Removes `path` and everything under it without following links. Folders are
// opened up first, so a test that took away their rights does not leave them.
void removeTree(const std::string& path) {
  struct stat st;
  // lstat means a link is removed itself and is never followed into the folder it points to.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    chmod(path.c_str(), 0700);
    // Names are gathered and the listing closed before any recursion, so nothing is deleted while
    // the folder is still open for reading.
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(dir);
    }
    for (const std::string& name : names) removeTree(path + "/" + name);
    // Errors are ignored; removal goes as far as it can.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

bool makeParents(const std::string& path) {
  size_t slash = path.rfind('/');
  // With no slash, or only a leading one, the parent is the current folder or the root, which both
  // exist.
  if (slash == std::string::npos || slash == 0) return true;
  std::string parent = path.substr(0, slash);
  struct stat st;
  // An existing parent that is not a folder makes the caller fail.
  if (stat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (!makeParents(parent)) return false;
  // Parents are made top-down through recursion: for root/a/b/f.txt, root/a is made before
  // root/a/b. EEXIST covers a folder created in between.
  return mkdir(parent.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

TempHome::TempHome() {
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string pattern = base + "/qel-test-XXXXXX";
  // mkdtemp writes the suffix in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  // The real path, so it compares equal to what the host reads from getcwd().
  char real[PATH_MAX];
  // Falls back to the unresolved name when realpath fails.
  root_ = realpath(buf.data(), real) ? real : buf.data();
}

TempHome::~TempHome() {
  if (!root_.empty()) removeTree(root_);
}

std::string TempHome::path(std::string_view relative) const {
  if (relative.empty()) return root_;
  // A leading slash is not doubled: "/a" and "a" both give root/a.
  if (relative.front() == '/') return root_ + std::string(relative);
  return root_ + "/" + std::string(relative);
}

bool TempHome::write(std::string_view relative, std::string_view data, mode_t mode) const {
  std::string file = path(relative);
  if (!makeParents(file)) return false;
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;  // the umask does not decide a test's modes
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // Interrupted writes are retried. A zero or failed write ends the loop, and a failing close
    // also makes the result false.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  return close(fd) == 0 && ok;
}

bool TempHome::makeDir(std::string_view relative, mode_t mode) const {
  std::string dir = path(relative);
  if (!makeParents(dir)) return false;
  if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  // chmod runs for an existing folder too, so its mode is reset to `mode`.
  return chmod(dir.c_str(), mode) == 0;
}

std::optional<std::string> TempHome::read(std::string_view relative) const {
  int fd = open(path(relative).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // EINTR is retried. Any other read error discards the partial text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

bool TempHome::exists(std::string_view relative) const {
  struct stat st;
  return lstat(path(relative).c_str(), &st) == 0;
}

std::optional<mode_t> TempHome::mode(std::string_view relative) const {
  struct stat st;
  if (lstat(path(relative).c_str(), &st) != 0) return std::nullopt;
  // 07777 keeps the setuid, setgid and sticky bits along with the permissions, and drops the
  // file-type bits.
  return st.st_mode & 07777;
}

}  // namespace qel::testing
