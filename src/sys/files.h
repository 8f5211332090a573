// Files with modes: whole-file reads, private state files written atomically,
// exclusive creation, folders created with a mode. Thread-safe (no shared state).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sys/status.h"

namespace qel {

// The whole content. Opened without blocking, so a named pipe without a writer
// answers at once. What is not a regular file fails with "file too large"
// beyond 64 MiB, so that an endless device does not fill the memory.
Result<std::string> readFile(const std::string& path);
// The same for a regular file (links followed) only: anything else, such as a
// folder, a pipe or a device that never ends, fails with "not a regular file".
Result<std::string> readRegularFile(const std::string& path);

// Creates the folder and its missing parents with `mode` (existing ones keep theirs).
Status makeDirs(const std::string& path, mode_t mode);

// Writes a new `path.tmp-XXXXXX` (random, created exclusively) with `mode`,
// syncs it, renames it over `path` and syncs the folder: a crash leaves the
// old file or the new one, never half of each.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates `path` exclusively (fails with kExists when it is there), writes data
// and syncs it; on a failure after creating, the file is removed again.
Status createExclusive(const std::string& path, std::string_view data, mode_t mode);

// Writes all of data to an open descriptor; `path` names it in the error.
Status writeAll(int fd, std::string_view data, const std::string& path);

Status removeFile(const std::string& path);
Status renameFile(const std::string& from, const std::string& to);

// Whether `path` can be examined (stat succeeds); any error counts as absent.
bool pathExists(const std::string& path);
// Whether an entry of that name is there (lstat: a dangling link counts).
bool entryExists(const std::string& path);
// The errno of stat(path): 0 when it exists.
int statErrno(const std::string& path);

// Seconds since 1970 of the last modification, or the status of stat.
Result<int64_t> modifiedTime(const std::string& path);

// Metadata of one file. linkInfo describes a symbolic link itself (lstat),
// fileInfo what a path leads to (stat).
struct FileInfo {
  bool isDir = false;
  bool isLink = false;
  int64_t size = 0;
  std::chrono::system_clock::time_point modified;  // to the nanosecond
};
Result<FileInfo> linkInfo(const std::string& path);
Result<FileInfo> fileInfo(const std::string& path);

// Opens `path` for appending, creating it with `mode`; close-on-exec.
Result<int> openAppend(const std::string& path, mode_t mode);

// Names in a folder (not "." or ".."), in ascending byte order.
Result<std::vector<std::string>> listDir(const std::string& path);
// Calls `visit` with each name (not "." or "..") in the order the system gives
// them, for callers that keep only a few; the name is valid during the call.
Status forEachName(const std::string& path, const std::function<void(std::string_view name)>& visit);

// Path helpers in the manner of the shell: join with "/", last element, parent.
std::string joinPath(const std::string& a, const std::string& b);
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
// Lexically cleaned absolute form of `path` taken from `cwd`.
std::string absolutePath(const std::string& path, const std::string& cwd);
std::string cleanPath(const std::string& path);

}  // namespace qel
