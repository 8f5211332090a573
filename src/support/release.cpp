#include "support/release.h"

#include <algorithm>
#include <vector>

#include "build_info.h"
#include "sys/text.h"

namespace qel {
namespace {

bool isNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int sign(int n) { return (n > 0) - (n < 0); }

// Numbers of any length: without leading zeros, the longer is the larger.
int compareNumbers(std::string_view a, std::string_view b) {
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

// "v1.2.3-rc.1+build.5" -> release "1.2.3", pre-release "rc.1"; what follows
// "+" is build metadata, which plays no part in the order.
struct Parts {
  std::string_view release;
  std::string_view pre;  // empty: a release
};

Parts partsOf(std::string_view version) {
  if (startsWith(version, "v")) version.remove_prefix(1);
  version = version.substr(0, version.find('+'));
  size_t dash = version.find('-');
  if (dash == std::string_view::npos) return {version, ""};
  return {version.substr(0, dash), version.substr(dash + 1)};
}

int compareRelease(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = split(a, "."), pb = split(b, ".");
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::string_view x = i < pa.size() ? std::string_view(pa[i]) : "0";
    std::string_view y = i < pb.size() ? std::string_view(pb[i]) : "0";
    int c = isNumber(x) && isNumber(y) ? compareNumbers(x, y) : sign(x.compare(y));
    if (c != 0) return c;
  }
  return 0;
}

// Identifier by identifier: numbers as numbers and before words, words as
// text; of two lists alike so far, the shorter comes first.
int comparePreRelease(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = split(a, "."), pb = split(b, ".");
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    bool xNumber = isNumber(pa[i]), yNumber = isNumber(pb[i]);
    int c = xNumber && yNumber ? compareNumbers(pa[i], pb[i])
            : xNumber != yNumber ? (xNumber ? -1 : 1)
                                 : sign(pa[i].compare(pb[i]));
    if (c != 0) return c;
  }
  return sign(static_cast<int>(pa.size()) - static_cast<int>(pb.size()));
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  Parts pa = partsOf(a), pb = partsOf(b);
  if (int c = compareRelease(pa.release, pb.release); c != 0) return c;
  // A pre-release comes before its release.
  if (pa.pre.empty() || pb.pre.empty())
    return sign(static_cast<int>(pa.pre.empty()) - static_cast<int>(pb.pre.empty()));
  return comparePreRelease(pa.pre, pb.pre);
}

std::string platformTag(std::string_view os, std::string_view arch) {
  std::string_view osName = os == "darwin" ? "Darwin" : os == "linux" ? "Linux" : "";
  std::string_view archName = arch == "amd64" ? "x86_64" : arch == "arm64" ? "aarch64" : "";
  if (osName.empty() || archName.empty()) return "";
  return std::string(osName) + "-" + std::string(archName);
}

std::string platformTag() { return platformTag(build::kOs, build::kArch); }

std::string assetName(std::string_view tag) { return "qel-host-" + std::string(tag); }

}  // namespace qel
