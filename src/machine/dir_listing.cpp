#include "machine/dir_listing.h"

#include <algorithm>
#include <queue>

#include "ops/paths.h"
#include "proto/machine_records.h"
#include "sys/case_fold.h"
#include "sys/files.h"
#include "sys/machine.h"

namespace qel {
namespace {

DirEntry describe(const std::string& folder, std::string name) {
  std::string path = folder == "/" ? "/" + name : folder + "/" + name;
  DirEntry entry;
  entry.name = std::move(name);
  Result<FileInfo> own = linkInfo(path);
  if (!own.ok()) return entry;
  entry.size = own->size;
  entry.mod = own->modified;
  entry.dir = own->isDir;
  if (own->isLink) {
    // A link says what it leads to; a broken one is no folder.
    Result<FileInfo> target = fileInfo(path);
    entry.dir = target.ok() && target->isDir;
  }
  return entry;
}

}  // namespace

OpResult list(const std::vector<std::string>& args, const std::string& dir) {
  std::string home = homeDir();
  std::string path = home;
  bool hidden = false;
  for (const std::string& arg : args) {
    if (arg == "-a") hidden = true;
    else if (!arg.empty()) path = abs(dir, arg);
  }
  path = cleanPath(path);

  // Only the first kMaxListed names in byte order are kept, in a heap whose top
  // is the greatest kept; the rest are counted. Most names of a huge folder are
  // compared once and dropped, so listing it costs little more than reading it.
  std::priority_queue<std::string> first;
  size_t visible = 0;
  Status read = forEachName(path, [&](std::string_view name) {
    if (!hidden && name[0] == '.') return;
    ++visible;
    if (first.size() < kMaxListed) {
      first.emplace(name);
    } else if (name < first.top()) {
      first.pop();
      first.emplace(name);
    }
  });
  if (!read.ok()) return {read.message(), 1};

  DirListing listing;
  size_t listed = first.size();
  listing.more = static_cast<int64_t>(visible - listed);
  listing.entries.reserve(listed);
  for (; !first.empty(); first.pop()) listing.entries.push_back(describe(path, first.top()));

  std::vector<std::pair<std::string, size_t>> keys;  // lower-cased name, index
  keys.reserve(listed);
  for (size_t i = 0; i < listed; ++i) keys.emplace_back(lowerCase(listing.entries[i].name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    bool aDir = listing.entries[a.second].dir, bDir = listing.entries[b.second].dir;
    if (aDir != bDir) return aDir;
    return a.first < b.first;
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(listed);
  for (const auto& key : keys) sorted.push_back(std::move(listing.entries[key.second]));
  listing.entries = std::move(sorted);

  listing.path = path;
  listing.parent = dirName(path);
  listing.home = home;
  return {encodeDirListing(listing), 0};
}

}  // namespace qel
