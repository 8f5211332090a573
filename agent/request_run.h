// One request of the agent: submitted to the relay, its reply awaited in
// bounded long polls until the invocation's limit, then printed for the agent.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "agent/agent_calls.h"
#include "agent/command_line.h"
#include "agent/config.h"

namespace qel::agent {

using Clock = std::chrono::steady_clock;

// Submits the request, sending it again while the relay says it queued nothing
// for now (a full queue empties as the host answers), until `deadline`.
Result<std::string> submitUntil(const AgentCalls& calls, const Request& request, Clock::time_point deadline);

// What the wait for a reply came to: the reply, a refusal, or neither when
// the time ran out.
struct Awaited {
  std::optional<Response> reply;
  Status refusal;
};
// Long-polls for the reply until `deadline`, going on through a relay that is
// briefly unreachable; `verbose` reports each retry on standard error.
Awaited awaitReplyUntil(const AgentCalls& calls, const std::string& id, Clock::time_point deadline, bool verbose);

// Returns the process exit code: the reply's, or 1 with a one-line error on
// standard error when the relay refused, could not be reached in time, or the
// host did not answer within the limit.
int runRequest(const Invocation& invocation, const LocatedConfig& located);

}  // namespace qel::agent
