// Writing to standard output and error, flushed at once, and ending the process
// from any thread. Thread-safe.
#pragma once

#include <string_view>

namespace qel {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Flushes standard output and error and ends the process with `code` at once,
// without running static destructors that other threads may still be using.
[[noreturn]] void exitProcess(int code);

// The first caller wins and returns; every later caller (another thread that
// is also ending the process) blocks until the process is gone.
void claimExit();

}  // namespace qel
