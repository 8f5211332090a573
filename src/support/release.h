// What a release is: how versions are ordered, and the platform tag and asset
// name under which the relay publishes the program. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

// Orders two versions as semantic versioning does: negative when a comes
// before b, zero when they are equal, positive after. The release's dotted
// parts compare as numbers (a leading "v" is ignored, missing parts count as
// 0, so "1.10" equals "1.10.0"; a part that is not a number compares as text);
// a pre-release ("2.0.0-rc.1") comes before its release, and pre-releases
// compare identifier by identifier; build metadata ("+abc") is ignored.
// "dev" has no place in this order: callers treat it first.
int compareVersions(std::string_view a, std::string_view b);

// The update manifest is a few lines; a longer answer is not one, and is not
// read on (an endless one would fill the memory).
constexpr size_t kMaxManifest = size_t{1} << 20;

// "Linux-x86_64" for the build's system ("linux", "darwin") and processor
// ("amd64", "arm64"); "" for any other, which never updates.
std::string platformTag(std::string_view os, std::string_view arch);
// The tag of this build.
std::string platformTag();

// "qel-host-Linux-x86_64": the name of this build's download.
std::string assetName(std::string_view tag);

}  // namespace qel
