// What a release is: how versions are ordered, and the platform tag and asset
// name under which the relay publishes the program. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// Orders two versions as dotted numbers: negative when a comes before b, zero
// when they are equal, positive after. A leading "v" is ignored, missing parts
// count as 0 ("1.10" equals "1.10.0"), and a part that is not a number is
// compared with its counterpart as text. "dev" has no place in this order:
// callers treat it first.
int compareVersions(std::string_view a, std::string_view b);

// "Linux-x86_64" for the build's system ("linux", "darwin") and processor
// ("amd64", "arm64"); "" for any other, which never updates.
std::string platformTag(std::string_view os, std::string_view arch);
// The tag of this build.
std::string platformTag();

// "qel-host-Linux-x86_64": the name of this build's download.
std::string assetName(std::string_view tag);

}  // namespace qel
