// Standard output and error, written and flushed at once; standard input read
// to its end; ending the process from any thread. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "sys/status.h"

namespace qel {

void writeStdout(std::string_view text);
void writeStderr(std::string_view text);
// Whether standard output goes into a regular file (a log), not to a
// terminal or a pipe.
bool stdoutIsFile();
// Whether standard output is a terminal.
bool stdoutIsTerminal();
// Standard input read to its end (empty when it is closed).
Result<std::string> readStdinToEnd();

// Flushes standard output and error and ends the process with `code` at once,
// without running static destructors that other threads may still be using.
[[noreturn]] void exitProcess(int code);

// The first caller wins and returns; every later caller (another thread that
// is also ending the process) blocks until the process is gone.
void claimExit();

}  // namespace qel
