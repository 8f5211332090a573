// A new file that takes the place of another in one rename, or leaves nothing
// behind. Each one gets a name of its own beside its target
// ("<target>.new-XXXXXX"), so two writers never share a file, and holds a lock
// on it while it lives, so a file whose writer was killed can be told from
// one still being written. Not thread-safe: one owner.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "sys/status.h"

namespace qel {

class ReplacementFile {
 public:
  // Creates the file beside `target`, with `mode` narrowed by the umask.
  static Result<ReplacementFile> create(const std::string& target, mode_t mode);
  // Removes the files of writers that were killed before they finished
  // (their lock is gone with them); ignores errors.
  static void removeLeftovers(const std::string& target);

  ReplacementFile(ReplacementFile&& other) noexcept;
  ReplacementFile& operator=(ReplacementFile&&) = delete;
  ~ReplacementFile();  // Removes the file unless it has replaced its target.

  const std::string& path() const { return path_; }

  Status append(std::string_view data);
  // Syncs and closes the file, then renames it over the target.
  Status replaceTarget();

 private:
  ReplacementFile(std::string target, std::string path, int fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}

  std::string target_;
  std::string path_;  // empty once renamed (or moved from)
  int fd_ = -1;
};

}  // namespace qel
