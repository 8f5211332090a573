#include "machine/dir_listing.h"

#include <algorithm>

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

  Result<std::vector<std::string>> names = listDirUnordered(path);
  if (!names.ok()) return {names.status().message(), 1};
  if (!hidden) std::erase_if(*names, [](const std::string& n) { return n[0] == '.'; });

  // Only the first kMaxListed names in byte order are looked at; the rest are
  // counted. Ordering just those keeps a huge folder as cheap as reading it.
  DirListing listing;
  size_t listed = std::min(names->size(), kMaxListed);
  listing.more = static_cast<int64_t>(names->size() - listed);
  std::nth_element(names->begin(), names->begin() + static_cast<std::ptrdiff_t>(listed), names->end());
  listing.entries.reserve(listed);
  for (size_t i = 0; i < listed; ++i) listing.entries.push_back(describe(path, std::move((*names)[i])));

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
