#include "support/debug_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "sys/files.h"
#include "sys/private_dir.h"
#include "sys/text.h"
#include "sys/time_format.h"

namespace qel {
namespace {

std::atomic<int> traceFd{-1};  // Set once by startDebug before other threads run.
std::mutex traceMu;            // Makes each line whole.

}  // namespace

bool debugOn() { return traceFd.load(std::memory_order_relaxed) >= 0; }

std::string startDebug(const std::string& stateDir, const std::string& session, const std::string& version) {
  std::string logs = joinPath(stateDir, "logs");
  // No trace rather than one another user could read or plant a link for.
  if (!makePrivateDir(stateDir, 0700).ok() || !makePrivateDir(logs, 0700).ok()) return "";
  std::string path = joinPath(logs, "debug-" + baseName(session) + ".log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return "";
  traceFd.store(fd);
  dbg("---- qel-host %s started (%s) ----", version, rfc3339(std::chrono::system_clock::now()));
  return path;
}

void dbgLine(std::string_view fmt, std::initializer_list<std::string_view> args) {
  int fd = traceFd.load();
  if (fd < 0) return;
  std::lock_guard lock(traceMu);
  std::string line = clockMillis() + " " + fill(fmt, args) + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
}

}  // namespace qel
