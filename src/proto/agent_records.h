// The bodies of the relay's agent side (/v1/agent/...), spoken by the `qel`
// command and answered by the relay. Same JSON rules as records.h.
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
Result<std::string> decodeJoinBody(std::string_view text);

// A Request as the agent submits it: the relay chooses the "id", so there is none.
std::string encodeAgentRequest(const Request& r);

std::string encodeJoinAnswer(const JoinAnswer& a);
Result<JoinAnswer> decodeJoinAnswer(std::string_view text);

// {"id": I}, the answer to a submitted request.
std::string encodeSubmitAnswer(std::string_view id);
Result<std::string> decodeSubmitAnswer(std::string_view text);

std::string encodeAgentStatus(const AgentStatus& s);
Result<AgentStatus> decodeAgentStatus(std::string_view text);

}  // namespace qel
