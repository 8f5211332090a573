/*
 * Copies the named attributes from the path onto the descriptor, then the extended ACL, which is
 * reached only if every attribute was set.
 */
#include <sys/acl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string_view>

#include "sys/size_then_fetch.h"
#include "sys/xattrs.h"

namespace qel {
namespace {

Status copyAcl(const std::string& from, int to) {
  acl_t acl = ::acl_get_file(from.c_str(), ACL_TYPE_EXTENDED);
  // ENOENT or ENOTSUP from acl_get_file is taken as a file with no ACL to copy.
  if (!acl) return errno == ENOENT || errno == ENOTSUP ? Status::Ok() : errnoStatus("read ACL of " + from, errno);
  int rc = ::acl_set_fd_np(to, acl, ACL_TYPE_EXTENDED);
  // errno is kept before acl_free, which could change it.
  int err = errno;
  ::acl_free(acl);
  return rc == 0 ? Status::Ok() : errnoStatus("set ACL", err);
}

}  // namespace

Status copyXattrs(const std::string& from, int to) {
  Result<std::string> names = fetchGrowing(
      [&](char* buf, size_t size) { return ::listxattr(from.c_str(), buf, size, 0); }, "list attributes of " + from);
  if (!names.ok()) return names.status();
  for (size_t at = 0; at < names->size();) {
    std::string name(names->c_str() + at);
    at += name.size() + 1;
    Result<std::string> value = fetchGrowing(
        [&](char* buf, size_t size) { return ::getxattr(from.c_str(), name.c_str(), buf, size, 0, 0); },
        "read attribute " + name + " of " + from);
    if (!value.ok()) return value.status();
    // The zero position and options set the whole value, creating it or replacing one already
    // there.
    if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0, 0) != 0)
      return errnoStatus("set attribute " + name, errno);
  }
  return copyAcl(from, to);
}

}  // namespace qel
