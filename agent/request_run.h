// One request of the agent: submitted to the relay, its reply awaited in
// bounded long polls until the invocation's limit, then printed for the agent.
#pragma once

#include "agent/command_line.h"
#include "agent/config.h"

namespace qel::agent {

// Returns the process exit code: the reply's, or 1 with a one-line error on
// standard error when the relay refused, could not be reached in time, or the
// host did not answer within the limit.
int runRequest(const Invocation& invocation, const LocatedConfig& located);

}  // namespace qel::agent
