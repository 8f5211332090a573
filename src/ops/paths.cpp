#include "ops/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "sys/files.h"
#include "sys/machine.h"
#include "sys/text.h"
#include "sys/unique_fd.h"

namespace qel {
namespace {

constexpr int kMaxLinkDepth = 40;  // as the kernel's own limit on links in one walk

// Moves `dir` on to the folder `name` in it; false when that cannot be opened.
bool enter(UniqueFd& dir, const char* name) {
  int next = ::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) return false;
  dir.reset(next);
  return true;
}

std::optional<std::string> readLinkAt(int dirFd, const std::string& name, off_t sizeHint) {
  std::string target(static_cast<size_t>(sizeHint > 0 ? sizeHint : 255) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (target.size() > (size_t{1} << 20)) return std::nullopt;
    target.resize(target.size() * 2);  // grew since it was measured
  }
}

// Appends the elements of `path` to the front of `todo`, in order.
void pushFront(std::deque<std::string>& todo, const std::string& path) {
  std::vector<std::string> elements = split(path, "/");
  todo.insert(todo.begin(), elements.begin(), elements.end());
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

std::optional<WalkedPath> walkPath(const std::string& path) {
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));  // where the walk goes on from
  if (dir.get() < 0) return std::nullopt;
  std::vector<std::string> done;  // the elements walked, links already followed
  std::deque<std::string> todo;
  pushFront(todo, path);
  int links = 0;
  WalkedPath walked;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (done.empty()) continue;  // the root's parent is the root
      if (!enter(dir, "..")) return std::nullopt;
      done.pop_back();
      continue;
    }
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      todo.push_front(std::move(name));
      break;  // nothing there: the rest is made as it stands
    }
    if (S_ISLNK(st.st_mode)) {
      std::optional<std::string> target = readLinkAt(dir.get(), name, st.st_size);
      if (!target || target->empty() || ++links > kMaxLinkDepth) return std::nullopt;
      if ((*target)[0] == '/') {
        dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0) return std::nullopt;
        done.clear();
      }
      pushFront(todo, *target);
      continue;
    }
    done.push_back(name);
    bool last = std::all_of(todo.begin(), todo.end(), [](const std::string& e) { return e.empty() || e == "."; });
    if (last) {
      if (S_ISREG(st.st_mode)) walked.links = st.st_nlink;
      break;
    }
    if (!S_ISDIR(st.st_mode)) break;  // the kernel's walk ends here too (ENOTDIR)
    if (!enter(dir, name.c_str())) return std::nullopt;
  }
  // What is left names nothing yet: cleaned as it stands.
  for (const std::string& name : todo) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!done.empty()) done.pop_back();
    } else {
      done.push_back(name);
    }
  }
  walked.path = concat({"/", join(done, "/")});
  return walked;
}

bool within(const std::string& folder, const WalkedPath& walked) {
  std::optional<WalkedPath> root = walkPath(folder);
  const std::string& r = root ? root->path : folder;
  return r == "/" || walked.path == r || startsWith(walked.path, r + "/");
}

bool inFolder(const std::string& folder, const std::string& path) {
  std::optional<WalkedPath> target = walkPath(path);
  return !target || within(folder, *target);
}

}  // namespace qel
