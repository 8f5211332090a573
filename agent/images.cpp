/*
 * Writes received images into one folder under cleaned names that cannot leave it; names repeated
 * within one call get distinct prefixes.
 */
#include "agent/images.h"

#include <set>

#include "sys/files.h"
#include "sys/regex.h"

namespace qel::agent {

std::string cleanImageName(const std::string& name) {
  static const Regex unsafe(R"([^\p{L}\p{N}._-]+)");
  std::string clean = unsafe.replaceAll(baseName(name), "_");
  // Such names would join to the folder itself or to its parent.
  if (clean.empty() || clean == "." || clean == "..") return "image";
  return clean;
}

Result<std::vector<std::string>> storeImages(const std::string& folder, const std::vector<File>& files) {
  std::vector<std::string> paths;
  if (files.empty()) return paths;
  if (Status s = makeDirs(folder, 0700); !s.ok()) return s;
  std::set<std::string> used;
  for (const File& file : files) {
    std::string name = cleanImageName(file.name);
    // The prefix is built on the cleaned name each time, so three x.png give x.png, 2-x.png and
    // 3-x.png.
    for (int n = 2; used.count(name); ++n) name = std::to_string(n) + "-" + cleanImageName(file.name);
    used.insert(name);
    std::string path = joinPath(folder, name);
    if (Status s = writeFileAtomic(path, file.data, 0644); !s.ok()) return s;
    paths.push_back(path);
  }
  return paths;
}

}  // namespace qel::agent
