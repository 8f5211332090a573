// The one rule that turns a path from the agent or the web console into a path
// on this machine, and where such a path finally leads. Pure apart from
// reading the home folder and the file system's links.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qel {

// "~" and "~/x" go under the home folder (an unknown home reads as ""), a path
// that starts with "/" is kept as it is (not cleaned), and anything else,
// "~user/x" and "" included, is joined to `dir` and cleaned lexically.
std::string abs(const std::string& dir, const std::string& path);

// The file the last element of `path` finally names, following symbolic links
// without cleaning (".." after a link is the kernel's business). A chain that
// does not end is left to open() to report: the path comes back unchanged.
std::string resolveLinks(const std::string& path);

// Where the absolute `path` leads as the kernel would walk it, element by
// element with no limit on the length of what links expand to: every symbolic
// link followed, a final dangling one too (writing through it creates its
// target), and the part that does not exist yet added as it stands, cleaned.
struct WalkedPath {
  std::string path;   // absolute, cleaned, free of links
  nlink_t links = 0;  // the hard links of the regular file it names; 0 for anything else
};
// nullopt when the walk fails other than on a missing element (a folder that
// cannot be searched, links that do not end): where it leads is unknown.
std::optional<WalkedPath> walkPath(const std::string& path);
// Whether `walked` lies in the folder `folder` or is it; the folder is walked
// too (kept as given when its walk fails).
bool within(const std::string& folder, const WalkedPath& walked);
// Whether the absolute `path` leads into the folder `folder` or is it; a path
// whose walk fails counts as leading there.
bool inFolder(const std::string& folder, const std::string& path);

}  // namespace qel
