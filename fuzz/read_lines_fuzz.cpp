// The streaming read against a plain one: the input is written to a file and
// read with a range and a small reply bound taken from its first bytes; the
// reply must be what splitting the whole text gives, cut where the bound says.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "ops/read.h"

namespace {

std::string numberedLine(int64_t k, std::string_view text) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%6lld\t", static_cast<long long>(k));
  return buf + std::string(text) + "\n";
}

std::string plainRead(std::string_view text, int64_t first, int64_t last, size_t bound) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lines.back().empty()) lines.pop_back();
  int64_t count = static_cast<int64_t>(lines.size());
  std::string out;
  for (int64_t k = std::max<int64_t>(first, 1); k <= std::min(last, count); ++k) {
    std::string line = numberedLine(k, lines[static_cast<size_t>(k - 1)]);
    if (out.size() + line.size() > bound)
      return out + "... (output cut at " + std::to_string(bound) + " bytes before line " + std::to_string(k) +
             " of " + std::to_string(count) + " lines total; read on with -offset " + std::to_string(k) + ")\n";
    out += line;
  }
  if (last < count) out += "... (" + std::to_string(count) + " lines total)\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int64_t first = static_cast<int8_t>(data[0]) % 40;
  int64_t last = static_cast<int8_t>(data[1]) % 40;
  size_t bound = 1 + data[2] * 4u;
  if (bound % (size_t{1} << 20) == 0) ++bound;  // "bytes", not "MiB", in the cut line
  std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  static const std::string dir = [] {
    char tmpl[] = "/tmp/qel-read-fuzz-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr);
    return std::string(tmpl);
  }();
  std::string path = dir + "/f";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(fd >= 0);
  check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  ::close(fd);

  qel::ReadMemo memo;
  std::string arg = "f:" + std::to_string(first < 0 ? 0 : first) + "-" + std::to_string(last < 0 ? 0 : last);
  qel::OpResult r = qel::read({"-force", arg}, dir, memo, bound);
  check(r.exitCode == 0);
  check(r.output == plainRead(text, first < 0 ? 0 : first, last < 0 ? 0 : last, bound));
  return 0;
}
