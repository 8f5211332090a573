// The debug trace: one time-stamped line per call in
// ~/.qel-host/logs/debug-<session>.log, nothing when tracing is off.
// Thread-safe; startDebug runs once at start-up before other threads.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qel {

// Opens the trace file for the session name `session` (its last path element)
// and writes the header line; returns its path, or "" when it cannot be opened.
std::string startDebug(const std::string& stateDir, const std::string& session, const std::string& version);

bool debugOn();

// Keeps `secret` (a sign-in link, say) out of every later line: each whole
// occurrence is written as "[redacted]". An empty one is ignored.
void dbgRedact(const std::string& secret);

// Fills `fmt` (see fill in sys/text.h) and appends one line. The test is all
// it costs when tracing is off.
void dbgLine(std::string_view fmt, std::initializer_list<std::string_view> args);

template <typename... Args>
void dbg(std::string_view fmt, const Args&... args) {
  if (debugOn()) dbgLine(fmt, {std::string_view(args)...});
}

}  // namespace qel
