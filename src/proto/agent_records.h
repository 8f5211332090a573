// The bodies of the relay's agent side (/v1/agent/...) as the `qel` command
// writes and reads them. Same JSON rules as records.h.
#pragma once

#include <string>
#include <string_view>

#include "proto/records.h"
#include "sys/status.h"

namespace qel {

// The answer to a join: a new bearer token for the agent.
struct JoinAnswer {
  std::string agentToken;
  std::string code;
};

// The answer to a status call.
struct AgentStatus {
  std::string code;
  bool hostOnline = false;
  bool joined = false;
};

// {"code": C}, the body of a join.
std::string encodeJoinBody(std::string_view code);

// A Request as the agent submits it: the relay chooses the "id", so there is none.
std::string encodeAgentRequest(const Request& r);

Result<JoinAnswer> decodeJoinAnswer(std::string_view text);
// {"id": I}, the answer to a submitted request.
Result<std::string> decodeSubmitAnswer(std::string_view text);
Result<AgentStatus> decodeAgentStatus(std::string_view text);

}  // namespace qel
