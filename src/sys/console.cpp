#include "sys/console.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace qel {

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void exitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

void claimExit() {
  static std::atomic<bool> claimed{false};
  if (!claimed.exchange(true)) return;
  for (;;) ::pause();
}

}  // namespace qel
