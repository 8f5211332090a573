/*
 * Stream helpers over standard input, output and error: each write is flushed at once, input is
 * read in 64 KiB pieces to its end, exitProcess flushes then calls _exit, and claimExit lets one
 * caller through.
 */
#include "sys/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace qel {

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool stdoutIsFile() {
  struct stat st;
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<std::string> readStdinToEnd() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno == EBADF) return out;
    else if (errno != EINTR) return errnoStatus("read standard input", errno);
  }
}

void exitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void claimExit() {
  static std::atomic<bool> claimed{false};
  // exchange returns the earlier value: false only for the first caller, which returns; every
  // later caller pauses forever.
  if (!claimed.exchange(true)) return;
  for (;;) ::pause();
}

}  // namespace qel
