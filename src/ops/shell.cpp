#include "ops/shell.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "ops/bg_jobs.h"
#include "sys/deadline.h"
#include "sys/process_tree.h"
#include "sys/text.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never ends early.
int msUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// The shell's end as seen by its waiter thread, which does not reap it.
struct ExitWatch {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;  // guarded by mu
};

}  // namespace

OutputBuffer::OutputBuffer(size_t bound) : headMax_(bound / 2), tailMax_(bound - bound / 2) {}

void OutputBuffer::append(std::string_view data) {
  total_ += data.size();
  size_t toHead = std::min(data.size(), headMax_ - head_.size());
  head_.append(data.substr(0, toHead));
  data.remove_prefix(toHead);
  if (data.empty() || tailMax_ == 0) return;
  if (data.size() >= tailMax_) {
    ring_.assign(data.substr(data.size() - tailMax_));
    ringStart_ = 0;
    return;
  }
  if (ring_.size() < tailMax_) {
    size_t fill = std::min(data.size(), tailMax_ - ring_.size());
    ring_.append(data.substr(0, fill));
    data.remove_prefix(fill);
    if (data.empty()) return;
  }
  // Full: overwrite the oldest bytes, wrapping at the end.
  size_t first = std::min(data.size(), tailMax_ - ringStart_);
  std::memcpy(ring_.data() + ringStart_, data.data(), first);
  std::memcpy(ring_.data(), data.data() + first, data.size() - first);
  ringStart_ = (ringStart_ + data.size()) % tailMax_;
}

std::string OutputBuffer::text() const {
  uint64_t leftOut = total_ - head_.size() - ring_.size();
  std::string out;
  out.reserve(head_.size() + ring_.size() + (leftOut ? 48 : 0));
  out += head_;
  if (leftOut) out += "\n[" + std::to_string(leftOut) + " bytes of output left out]\n";
  out.append(ring_, ringStart_, std::string::npos);
  out.append(ring_, 0, ringStart_);
  return out;
}

int64_t parseInteger(std::string_view text) {
  bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text[0] == '-')) return 0;
  int64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

int clampSeconds(int64_t seconds) { return static_cast<int>(std::clamp<int64_t>(seconds, 1, kMaxSeconds)); }

BashArgs parseBashArgs(const std::vector<std::string>& args) {
  BashArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-bg") {
      out.background = true;
    } else if (args[i] == "-timeout" && i + 1 < args.size()) {
      out.timeout = parseInteger(args[++i]);
    }
  }
  return out;
}

BgWaitArgs parseBgWaitArgs(const std::vector<std::string>& args) {
  BgWaitArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-timeout" && i + 1 < args.size()) {
      out.timeout = parseInteger(args[++i]);
    } else {
      out.pid = parseInteger(args[i]);
    }
  }
  return out;
}

Command shellCommand(const std::string& script, const std::string& dir) {
  // A session of its own (which leads a new process group too) has no
  // controlling terminal: the agent's commands cannot write to the user's
  // screen through /dev/tty, push keys into it, or use sudo's ticket of it.
  return Command{{"bash", "-c", script}, dir, Command::Group::kNewSession};
}

int exitCode(const Result<int>& waited) {
  if (!waited.ok()) return 1;
  int status = *waited;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

OpResult runForeground(const Command& command, int seconds, std::chrono::milliseconds grace) {
  Result<Child> child = spawnProcess(command, Output{Output::Kind::kPipe});
  if (!child.ok()) return {child.status().message(), 1};
  const pid_t pid = child->pid;
  const int fd = child->outputRead;

  ExitWatch exit;
  std::thread waiter;  // "shell-wait": ends when the shell ends (at the latest after the kill below)
  try {
    waiter = std::thread([pid, &exit] {
      (void)awaitExit(pid);
      {
        std::lock_guard lock(exit.mu);
        exit.ended = true;
      }
      exit.cv.notify_all();
    });
  } catch (const std::system_error& e) {
    killTree(pid, true);
    closeFd(fd);
    (void)reapChild(pid);
    return {std::string("start waiter: ") + e.what(), 1};
  }

  const Clock::time_point deadline = deadlineAfter(std::chrono::seconds(seconds));
  OutputBuffer out;
  // Not zero-filled: a command that prints little touches little of it.
  constexpr size_t kChunk = 256 << 10;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  bool ended = false;  // the output reached end of file (or could not be read further)
  bool timedOut = false;
  auto readUntil = [&](Clock::time_point until) {
    while (!ended) {
      int ms = msUntil(until);
      if (ms == 0) return false;
      ssize_t n = readWithin(fd, buf.get(), kChunk, ms);
      if (n > 0) {
        out.append(std::string_view(buf.get(), static_cast<size_t>(n)));
      } else if (n == -1) {
        return false;
      } else {
        ended = true;
      }
    }
    return true;
  };

  if (!readUntil(deadline)) {
    timedOut = true;
  } else {
    std::unique_lock lock(exit.mu);
    timedOut = !exit.cv.wait_until(lock, deadline, [&] { return exit.ended; });
  }
  if (timedOut) {
    // The shell is not reaped yet, so its id still names our process group.
    killTree(pid, true);
    signalProcess(pid, SIGKILL);  // in case the shell itself moved to another group
    // What the group wrote before it died is still in the pipe; a process that
    // left the group may hold the output open for good, so stop after a grace.
    (void)readUntil(Clock::now() + grace);
  }
  closeFd(fd);
  waiter.join();
  Result<int> status = reapChild(pid);
  if (timedOut) return {out.text() + fill("\n[timed out after %ds]", {std::to_string(seconds)}), 124};
  return {out.text(), exitCode(status)};
}

OpResult bash(BgJobs& jobs, const std::string& dir, const std::string& logsDir, const std::vector<std::string>& args,
              const std::string& script) {
  BashArgs parsed = parseBashArgs(args);
  Command command = shellCommand(script, dir);
  if (parsed.background) return jobs.startBG(command, logsDir);
  return runForeground(command, clampSeconds(parsed.timeout));
}

}  // namespace qel
