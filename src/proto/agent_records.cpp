#include "proto/agent_records.h"

#include "proto/json.h"

namespace qel {
namespace {

using json::Ordered;
using json::Value;

Status bad(const char* body) { return Status(Code::kInvalidArgument, std::string(body) + ": bad field"); }

// The one text member of a small body, required to be present and not empty.
Result<std::string> requiredString(std::string_view text, const char* key, const char* body) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  std::string out;
  if (!json::readString(*v, key, out) || out.empty()) return bad(body);
  return out;
}

}  // namespace

std::string encodeJoinBody(std::string_view code) {
  Ordered o = Ordered::object();
  o["code"] = std::string(code);
  return json::dump(o);
}

Result<std::string> decodeJoinBody(std::string_view text) { return requiredString(text, "code", "join"); }

std::string encodeAgentRequest(const Request& r) {
  Ordered o = Ordered::parse(encodeRequest(r));  // Our own compact JSON: it parses.
  o.erase("id");
  return json::dump(o);
}

std::string encodeJoinAnswer(const JoinAnswer& a) {
  Ordered o = Ordered::object();
  o["agent_token"] = a.agentToken;
  o["code"] = a.code;
  return json::dump(o);
}

Result<JoinAnswer> decodeJoinAnswer(std::string_view text) {
  Result<Value> v = json::parseObject(text);
  if (!v.ok()) return v.status();
  JoinAnswer a;
  if (!json::readString(*v, "agent_token", a.agentToken) || !json::readString(*v, "code", a.code) ||
      a.agentToken.empty())
    return bad("join answer");
  return a;
}

std::string encodeSubmitAnswer(std::string_view id) {
  Ordered o = Ordered::object();
  o["id"] = std::string(id);
  return json::dump(o);
}

Result<std::string> decodeSubmitAnswer(std::string_view text) { return requiredString(text, "id", "submit answer"); }

std::string encodeAgentStatus(const AgentStatus& s) {
  Ordered o = Ordered::object();
  o["code"] = s.code;
  o["host_online"] = s.hostOnline;
  o["joined"] = s.joined;
  return json::dump(o);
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
