#include "support/debug_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "sys/files.h"
#include "sys/private_dir.h"
#include "sys/text.h"
#include "sys/time_format.h"

namespace qel {
namespace {

std::atomic<int> traceFd{-1};  // Set once by startDebug before other threads run.
std::mutex traceMu;            // Makes each line whole.
std::vector<std::string> secrets;  // never written; guarded by traceMu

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

void dbgRedact(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard lock(traceMu);
  secrets.push_back(secret);
}

void dbgLine(std::string_view fmt, std::initializer_list<std::string_view> args) {
  int fd = traceFd.load();
  if (fd < 0) return;
  std::lock_guard lock(traceMu);
  std::string message = fill(fmt, args);
  for (const std::string& secret : secrets)
    for (size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 10))
      message.replace(at, secret.size(), "[redacted]");
  std::string line = clockMillis() + " " + message + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
}

}  // namespace qel
