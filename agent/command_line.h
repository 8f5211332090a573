// The `qel` command line: global options, then one command and its arguments,
// turned into the request the relay carries to the host and the time qel waits
// for its reply. Pure: standard input is read by the caller when asked for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "proto/records.h"
#include "sys/status.h"

namespace qel::agent {

struct Invocation {
  enum class Kind { kHelp, kVersion, kJoin, kRequest };
  Kind kind = Kind::kHelp;
  std::string command;  // "bash", as typed
  // kJoin: the relay base URL (no trailing "/") and the pairing code.
  std::string relay;
  std::string code;
  // kRequest: what is submitted. Its stdin is filled from the words of the
  // command line, or, when `readsStdin`, by the caller from standard input
  // read to its end.
  Request request;
  bool readsStdin = false;
  // How long qel waits for the reply: the longest the host may take for this
  // request (approval, run time) plus a margin; "-max-wait" replaces it.
  std::chrono::seconds limit{0};
  // "-v": say on standard error when the request is queued and when the relay
  // is retried.
  bool verbose = false;
};

// Parses everything after the program name. A usage error is kInvalidArgument
// with a one-line message naming the command.
Result<Invocation> parseCommandLine(const std::vector<std::string>& args);

std::string usageText();

}  // namespace qel::agent
