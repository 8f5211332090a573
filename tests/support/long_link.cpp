/*
 * Builds inside dir a symbolic link l whose resolution reaches a depth longer than PATH_MAX, and
 * removes it again. The constructor creates 24 nested directories of 200-character names one level
 * at a time through openat, so no single call sees a long path. It puts link m at level 12
 * pointing 12 levels further down, link o at the bottom pointing to outside, and l in dir pointing
 * to the first 12 levels plus m, so l ends at the bottom. ok_ tells whether all of it was made and
 * the full depth exceeds PATH_MAX.
 */
#include "long_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace qel::testing {
namespace {

const std::string kName(200, 'd');
constexpr int kHalf = 12;  // two links of 12 levels: each text fits, together they do not

std::string levels(int n) {
  std::string text;
  // levels(12) is 12 * 201 - 1 = 2411 characters, under Linux's PATH_MAX of 4096.
  for (int i = 0; i < n; ++i) text += (i ? "/" : "") + kName;
  return text;
}

// Works through descriptors so no path grows long; AT_SYMLINK_NOFOLLOW and O_NOFOLLOW keep it from
// following m, o or l out of the tree. Missing entries and failures are skipped.
void removeAt(int parent, const std::string& name) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> names;
  // fdopendir gets a dup because closedir closes it, while fd is still needed for the removals.
  if (DIR* d = ::fdopendir(::dup(fd))) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
    ::closedir(d);
  }
  // Names are gathered first, so nothing is removed while readdir is reading the directory.
  for (const std::string& n : names) removeAt(fd, n);
  ::close(fd);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

LongLink::LongLink(const std::string& dir, const std::string& outside) : dir_(dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int top = ::dup(fd);
  bool made = top >= 0;
  // fd moves down one level per step, and the level above is closed once the next is open.
  for (int level = 1; made && level <= 2 * kHalf; ++level) {
    int next = -1;
    made = ::mkdirat(fd, kName.c_str(), 0755) == 0 &&
           (next = ::openat(fd, kName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0;
    ::close(fd);
    fd = next;
    // At level 12 fd is the twelfth directory, so m leads to the twenty-fourth.
    if (made && level == kHalf) made = ::symlinkat(levels(kHalf).c_str(), fd, "m") == 0;
  }
  made = made && ::symlinkat(outside.c_str(), fd, "o") == 0 &&
         ::symlinkat((levels(kHalf) + "/m").c_str(), top, "l") == 0;
  if (fd >= 0) ::close(fd);
  if (top >= 0) ::close(top);
  // E.g. a 20-character dir gives 20 + 24 * 201 = 4844, above 4096.
  ok_ = made && dir.size() + 2 * kHalf * (kName.size() + 1) > PATH_MAX;
}

LongLink::~LongLink() {
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // l first, then the top directory, which removeAt empties level by level.
  removeAt(fd, "l");
  removeAt(fd, kName);
  ::close(fd);
}

}  // namespace qel::testing
