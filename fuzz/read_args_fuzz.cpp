// The read argument parser on arbitrary argument lists (the input split at
// NUL bytes). The range split is checked against the rule it stands for: the
// last colon, then digits, a dash and digits to the end, no newline anywhere.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "ops/read.h"
#include "sys/text.h"

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int64_t saturated(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

void checkRange(std::string_view arg) {
  std::optional<qel::PathRange> r = qel::splitRange(arg);
  // Bytes that are not UTF-8 never match the pattern's "."; keep to valid text.
  if (!qel::validUtf8(arg)) return;
  size_t colon = arg.rfind(':');
  bool expect = arg.find('\n') == std::string_view::npos && colon != std::string_view::npos;
  std::string_view first, last;
  if (expect) {
    std::string_view suffix = arg.substr(colon + 1);
    size_t dash = suffix.find('-');
    expect = dash != std::string_view::npos;
    if (expect) {
      first = suffix.substr(0, dash);
      last = suffix.substr(dash + 1);
      expect = allDigits(first) && allDigits(last);
    }
  }
  check(r.has_value() == expect);
  if (!r) return;
  check(r->path == arg.substr(0, colon));
  check(r->first == saturated(first));
  check(r->last == saturated(last));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    size_t nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (args.size() == 1 && args[0].empty()) args.clear();
  for (const std::string& a : args) checkRange(a);

  qel::Result<qel::ReadArgs> parsed = qel::parseReadArgs(args);
  if (!parsed.ok()) {
    const std::string& m = parsed.status().message();
    check(m == "usage: read <path>[:start-end]..." || m.ends_with(" needs a value") || m.starts_with("bad number "));
    return 0;
  }
  // Every argument that is neither an option nor an option's value is a path.
  size_t paths = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-offset" || args[i] == "-limit") ++i;
    else if (args[i] != "-force") ++paths;
  }
  check(!parsed->targets.empty() && parsed->targets.size() == paths);
  return 0;
}
