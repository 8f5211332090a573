// The command-line parser on arbitrary argument lists (the input split at NUL
// bytes): it never crashes, always decides, and decides the same way twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "host/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= in.size();) {
    size_t nul = in.find('\0', start);
    if (nul == std::string_view::npos) nul = in.size();
    args.emplace_back(in.substr(start, nul - start));
    start = nul + 1;
  }
  const std::string relay = "https://relay.example/ack/qel";
  qel::ParsedOptions parsed = qel::parseOptions(args, relay);
  qel::ParsedOptions twice = qel::parseOptions(args, relay);
  check(parsed.outcome == twice.outcome && parsed.error == twice.error);
  if (parsed.outcome == qel::ParsedOptions::Outcome::kError) {
    check(!parsed.error.empty());
    return 0;
  }
  const qel::Options& o = parsed.options;
  check(o.relay == twice.options.relay && o.mode == twice.options.mode && o.positional == twice.options.positional);
  check(o.positional.size() <= args.size());
  return 0;
}
