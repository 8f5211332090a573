// The relay's agent side over HTTP: join with a pairing code, submit a request,
// wait for its reply, ask for the session's status. A failure is a Status with a
// one-line text for the agent: kUnavailable when the relay could not be reached
// or failed for the moment (worth trying again), any other code when it refused.
// Thread-safe: no state beyond the address and the token.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "proto/agent_records.h"
#include "proto/records.h"
#include "sys/status.h"

namespace qel::agent {

class AgentCalls {
 public:
  // `relay` is the base URL without a trailing "/".
  AgentCalls(std::string relay, std::string token) : relay_(std::move(relay)), token_(std::move(token)) {}

  static Result<JoinAnswer> join(const std::string& relay, const std::string& code);

  // Queues the request for the host; returns the id the relay gave it. Here
  // kUnavailable means the relay answered that it queued nothing for now (its
  // queue is full, or it could not store the request), so sending it again is
  // safe; a transport failure, after which it may or may not be queued, is
  // kInternal and final.
  Result<std::string> submit(const Request& request) const;
  // The host's reply; nullopt when it has not come within `hold`. The whole call ends within `callLimit`.
  Result<std::optional<Response>> awaitReply(const std::string& id, std::chrono::seconds hold,
                                             std::chrono::milliseconds callLimit) const;
  // Tells the relay the reply to `id` has arrived; until then it keeps it
  // for another fetch (a wait whose answer was cut off). Within `callLimit`.
  Status acknowledge(const std::string& id, std::chrono::milliseconds callLimit) const;
  Result<AgentStatus> status(std::chrono::milliseconds callLimit) const;

 private:
  std::string relay_;
  std::string token_;
};

}  // namespace qel::agent
