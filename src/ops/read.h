// The agent's `read`: files as numbered lines, folders as listings, and a memo
// that spares the agent a second copy of a range that has not changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ops/op_result.h"
#include "sys/status.h"

namespace qel {

// The last stamp ("mtime_ns/size") seen for each range key ("path:first-last").
// Entries live as long as the process. Thread-safe; `mu_` (readMu) is a leaf lock.
class ReadMemo {
 public:
  // Stores `stamp` for `key` and returns the one stored before ("" when none),
  // in one step.
  std::string swap(const std::string& key, const std::string& stamp);
  // Drops the entry when it still holds `stamp`: the lines were not all shown
  // (read failed, or the reply was cut), so the next read must print them.
  void forget(const std::string& key, const std::string& stamp);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::string> stamps_;  // guarded by mu_
};

// A path argument split by the range pattern `^(.*):(\d+)-(\d+)$`: the greedy
// first group keeps every colon but the last ("a:b:3-9" is lines 3-9 of "a:b").
// A number too large for 64 bits reads as INT64_MAX. nullopt: no range suffix.
struct PathRange {
  std::string path;
  int64_t first = 0;
  int64_t last = 0;
};
std::optional<PathRange> splitRange(std::string_view arg);

// The arguments of a read: each target with its first and last line (1-based,
// both included, as requested, before clamping), and "-force".
struct ReadTarget {
  std::string path;  // as given, before abs
  int64_t first = 1;
  int64_t last = 2000;
};
struct ReadArgs {
  std::vector<ReadTarget> targets;
  bool force = false;
};
// Fails with the reply text of an argument error (exit code 2).
Result<ReadArgs> parseReadArgs(const std::vector<std::string>& args);

// The reply is cut at the last whole line within this many bytes (the shell's
// output bound), with one closing line that says where to read on.
inline constexpr size_t kReadReplyBound = size_t{32} << 20;

// Carries out a read request relative to the working folder `dir`.
OpResult read(const std::vector<std::string>& args, const std::string& dir, ReadMemo& memo,
              size_t bound = kReadReplyBound);

}  // namespace qel
