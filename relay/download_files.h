// The program files a relay offers under /dl/: every plain file of its
// download folder, or, without one, the qel-host and qel installed beside the
// relay, named for the relay's own platform. Their SHA-256 digests are kept by
// name and reused while a file keeps its size, its times and its inode, so
// /version.json reads no file that has not changed. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sys/status.h"
#include "sys/unique_fd.h"

namespace qel::relay {

class DownloadFiles {
 public:
  // `folder` non-empty: its plain files. Otherwise the programs in
  // `programDir` (none when it is empty too).
  DownloadFiles(std::string folder, std::string programDir);

  // Whether this relay offers downloads at all.
  bool any() const { return !folder_.empty() || !named_.empty(); }
  // The download folder's own version.json, when the operator wrote one.
  std::optional<std::string> writtenManifest() const;
  // Download name to lowercase hex SHA-256, for each file there now.
  std::map<std::string, std::string> digests();
  // The file of a download, open for reading; kNotFound when there is none.
  Result<std::shared_ptr<UniqueFd>> open(const std::string& name) const;

 private:
  // What tells one version of a file's content from the next: a rewrite
  // changes the times (the status-change time even when the modification
  // time is put back), a rename over it the inode.
  struct Stamp {
    uint64_t device = 0, inode = 0;
    int64_t size = 0, modifiedNs = 0, changedNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Digest {
    Stamp stamp;
    std::string hex;
  };

  // Download name to path, for the files there now.
  std::map<std::string, std::string> files() const;
  std::optional<std::string> digestOf(const std::string& name, const std::string& path);

  std::string folder_;
  std::map<std::string, std::string> named_;  // without a folder: name to path

  std::mutex mu_;  // leaf lock; never held while a file is read
  std::map<std::string, Digest> cache_;  // guarded by mu_
};

}  // namespace qel::relay
