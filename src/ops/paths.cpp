#include "ops/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include "sys/files.h"
#include "sys/machine.h"
#include "sys/text.h"

namespace qel {
namespace {

constexpr int kMaxLinkDepth = 40;  // as the kernel's own limit on links in one walk

std::string resolvedPath(const std::string& path, int depth) {
  std::string done;  // the resolved part without its trailing "/"; "" is the root
  for (const std::string& element : split(path, "/")) {
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      size_t slash = done.rfind('/');
      done.erase(slash == std::string::npos ? 0 : slash);
      continue;
    }
    std::string next = done + "/" + element;
    std::string target = resolveLinks(next);
    // A link's target may hold links and ".." of its own.
    done = target == next || depth >= kMaxLinkDepth ? next : resolvedPath(target, depth + 1);
    if (done == "/") done.clear();
  }
  return done.empty() ? "/" : done;
}

}  // namespace

std::string abs(const std::string& dir, const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) {
    std::string rest = path.substr(1);
    std::string home = homeDir();
    // Nothing to join: an unknown home and a lone "~" give the empty path, not ".".
    if (home.empty() && rest.empty()) return "";
    return joinPath(home, rest);
  }
  if (!path.empty() && path[0] == '/') return path;
  return joinPath(dir, path);
}

std::string resolveLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < kMaxLinkDepth; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return path;
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') {
      p = target;
    } else {
      size_t slash = p.rfind('/');
      p = (slash == std::string::npos ? "" : p.substr(0, slash + 1)) + target;
    }
  }
  return path;
}

std::string resolvedPath(const std::string& path) { return resolvedPath(path, 0); }

}  // namespace qel
