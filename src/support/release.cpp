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

std::vector<std::string> partsOf(std::string_view version) {
  if (startsWith(version, "v")) version.remove_prefix(1);
  return split(version, ".");
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string> pa = partsOf(a), pb = partsOf(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    std::string_view x = i < pa.size() ? std::string_view(pa[i]) : "0";
    std::string_view y = i < pb.size() ? std::string_view(pb[i]) : "0";
    int c = isNumber(x) && isNumber(y) ? compareNumbers(x, y) : sign(x.compare(y));
    if (c != 0) return c;
  }
  return 0;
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
