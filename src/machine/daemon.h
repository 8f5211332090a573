// The machine's agent for the web console (-daemon), also run by the app
// engine: one relay session of its own, "_daemon", that browses folders and
// starts and wakes sessions as separate processes of this program.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "ops/op_result.h"
#include "proto/records.h"

namespace qel {

class Host;

// Start-up hands over here for -daemon; it does not return.
[[noreturn]] void runDaemon(Host& host);

// The daemon's operations: ping, ls, start, wake. Thread-safe.
OpResult daemonOp(Host& host, const Request& request);
OpResult startSession(Host& host, const std::vector<std::string>& args);
OpResult wakeSession(Host& host, const std::vector<std::string>& args);

// The name for a start in `folder`: the user's name by the naming rule, else
// "<folder>-default" or the next free "<folder>-N". Names in `reserved` (being
// started right now) count as taken.
std::string chooseName(const std::string& folder, const std::string& given, const std::set<std::string>& reserved);

}  // namespace qel
