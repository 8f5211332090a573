/*
 * Copies attributes one by one: listxattr gives the names as NUL-terminated strings back to back,
 * and each value is read from the path and set on the descriptor; the first failure stops the
 * copy.
 */
#include <sys/xattr.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "sys/size_then_fetch.h"
#include "sys/xattrs.h"

namespace qel {

Status copyXattrs(const std::string& from, int to) {
  Result<std::string> names = fetchGrowing(
      [&](char* buf, size_t size) { return ::listxattr(from.c_str(), buf, size); }, "list attributes of " + from);
  if (!names.ok()) return names.status();
  for (size_t at = 0; at < names->size();) {
    std::string name(names->c_str() + at);
    at += name.size() + 1;
    Result<std::string> value = fetchGrowing(
        [&](char* buf, size_t size) { return ::getxattr(from.c_str(), name.c_str(), buf, size); },
        "read attribute " + name + " of " + from);
    if (!value.ok()) return value.status();
    // Flags 0 create the attribute or replace one already on `to`.
    if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0)
      return errnoStatus("set attribute " + name, errno);
  }
  return Status::Ok();
}

}  // namespace qel
