// The agent's shell commands: `bash` runs a script in the working folder, in
// the foreground with a time limit or as a background job. Thread-safe: each
// call runs on its request's thread with a waiter thread of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ops/op_result.h"
#include "sys/process.h"

namespace qel {

class BgJobs;

// How much of one command's output is kept: far above ordinary use, and low
// enough that a command printing without end cannot exhaust the host.
inline constexpr size_t kOutputBound = size_t{32} << 20;
inline constexpr int kDefaultShellSeconds = 300;
inline constexpr int kDefaultBgWaitSeconds = 120;
inline constexpr int kMaxSeconds = 540;
// How long output held open by a process that escaped the kill is still read.
inline constexpr std::chrono::milliseconds kKillGrace{2000};

// Everything written, up to `bound` bytes; beyond it the first and last halves
// of the bound, with one line between them saying how many bytes were left out.
// Not thread-safe.
class OutputBuffer {
 public:
  explicit OutputBuffer(size_t bound = kOutputBound);
  void append(std::string_view data);
  std::string text() const;
  uint64_t total() const { return total_; }

 private:
  size_t headMax_;
  size_t tailMax_;
  std::string head_;
  std::string ring_;       // the latest bytes; once tailMax_ long it wraps at ringStart_
  size_t ringStart_ = 0;   // the oldest byte of ring_ once it is full
  uint64_t total_ = 0;
};

// The integer in `text` ("+5" and "-5" too); 0 for anything else or out of range.
int64_t parseInteger(std::string_view text);
// A time limit in seconds, clamped to 1…540.
int clampSeconds(int64_t seconds);

struct BashArgs {
  bool background = false;
  int64_t timeout = kDefaultShellSeconds;  // before clamping
};
// "-bg" anywhere; "-timeout N" (a later one wins, "-timeout" last is ignored).
BashArgs parseBashArgs(const std::vector<std::string>& args);

struct BgWaitArgs {
  int64_t pid = 0;  // 0: every job
  int64_t timeout = kDefaultBgWaitSeconds;
};
// "-timeout N"; any other argument is the process id (a later one wins).
BgWaitArgs parseBgWaitArgs(const std::vector<std::string>& args);

// `bash -c script` in `dir`, leader of a new session and process group (no
// controlling terminal).
Command shellCommand(const std::string& script, const std::string& dir);

// The exit code of a raw wait status: its status when it exited, 128 plus the
// signal when a signal ended it, -1 otherwise; 1 when the wait itself failed.
int exitCode(const Result<int>& waited);

// Runs the command with its standard output and error in one buffer, in the
// order written. It is finished when the shell has exited and every process
// holding the output has closed it; at `seconds` its process group is killed
// and the reply says so (124), after reading what remains for at most `grace`.
OpResult runForeground(const Command& command, int seconds, std::chrono::milliseconds grace = kKillGrace);

// The whole operation: arguments, then the foreground run or a background start.
OpResult bash(BgJobs& jobs, const std::string& dir, const std::string& logsDir, const std::vector<std::string>& args,
              const std::string& script);

}  // namespace qel
