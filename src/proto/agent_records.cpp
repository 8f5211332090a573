/*
 * Writes and reads the JSON bodies of the relay's agent calls; each decoder parses an object,
 * reads the fields it needs, and returns an invalid-argument status naming the body when a field
 * is missing, of the wrong type or empty where that is refused.
 */
#include "proto/agent_records.h"

#include "proto/json.h"

namespace qel {
namespace {

using json::Ordered;
using json::Value;

Status bad(const char* body) { return Status(Code::kInvalidArgument, std::string(body) + ": bad field"); }

}  // namespace

std::string encodeJoinBody(std::string_view code) {
  Ordered o = Ordered::object();
  o["code"] = std::string(code);
  return json::dump(o);
}

std::string encodeAgentRequest(const Request& r) {
  // Reusing encodeRequest keeps the field order and encoding of every other Request body; only the
  // id is taken out.
  Ordered o = Ordered::parse(encodeRequest(r));  // Our own compact JSON: it parses.
  o.erase("id");
  return json::dump(o);
}

Result<JoinAnswer> decodeJoinAnswer(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  JoinAnswer a;
  // The code must be present as a string but may be empty; only an empty token is refused.
  if (!json::readString(*v, "agent_token", a.agentToken) || !json::readString(*v, "code", a.code) ||
      a.agentToken.empty())
    return bad("join answer");
  return a;
}

Result<std::string> decodeSubmitAnswer(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  std::string id;
  if (!json::readString(*v, "id", id) || id.empty()) return bad("submit answer");
  return id;
}

Result<AgentStatus> decodeAgentStatus(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  AgentStatus s;
  if (!json::readString(*v, "code", s.code) || !json::readBool(*v, "host_online", s.hostOnline) ||
      !json::readBool(*v, "joined", s.joined))
    return bad("status");
  return s;
}

}  // namespace qel
