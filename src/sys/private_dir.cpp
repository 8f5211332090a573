#include "sys/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/files.h"

namespace qel {

Status checkPrivateDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return errnoStatus("stat " + path, errno);
  }
  // Nothing is kept in what is not a folder: making one there fails on its own.
  if (!S_ISDIR(st.st_mode)) return Status::Ok();
  // Root may own it: root can reach everything anyway.
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return Status(Code::kPermissionDenied,
                  path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      "), so it is not safe for private files; remove it and start again");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Status(Code::kPermissionDenied, path +
                                               " is writable by other users, so it is not safe for private files; "
                                               "make it yours alone with: chmod go-w " +
                                               path);
  return Status::Ok();
}

Status makePrivateDir(const std::string& path, mode_t mode) {
  Status made = makeDirs(path, mode);
  if (!made.ok()) return made;
  return checkPrivateDir(path);
}

}  // namespace qel
