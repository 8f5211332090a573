#include "data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sys/files.h"

namespace qel::relay {
namespace {

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Takes group and other access away from `path` when it has any; a line
// saying what changed, or nothing. Symbolic links and missing files are left.
void tighten(const std::string& path, mode_t want, bool folder, std::vector<std::string>& notes) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) == 0) return;
  if (::chmod(path.c_str(), want) != 0) {
    notes.push_back("WARNING: " + path + " is mode " + octal(st.st_mode) + " and could not be made " + octal(want) +
                    " (" + std::strerror(errno) + "): others on this machine may read the relay's state");
    return;
  }
  notes.push_back("tightened " + path + " from mode " + octal(st.st_mode) + " to " + octal(want));
}

}  // namespace

Result<std::vector<std::string>> preparePrivateDataDir(const std::string& dir) {
  if (Status made = makeDirs(dir, 0700); !made.ok()) return made;
  std::vector<std::string> notes;
  tighten(dir, 0700, true, notes);
  // SQLite gives its journal files the database's mode; an older relay's may be looser.
  for (const char* suffix : {"", "-wal", "-shm"})
    tighten(joinPath(dir, std::string(kDatabaseName) + suffix), 0600, false, notes);
  return notes;
}

}  // namespace qel::relay
