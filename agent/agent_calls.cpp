/*
 * Sends the agent's HTTP calls to the relay and turns each answer into a Result or Status whose
 * message is one line for the agent. Each call builds its request with relayCall, sends it through
 * a fresh HttpClient with its own timeout, and then checks the answer in a fixed order: a
 * transport failure, then the status codes that mean something special for that call, then the
 * shared refusal mapping, and last the decoding of a 200 body. join is static and sends no token,
 * because it is the call that obtains one; the other calls use the stored relay_ and token_.
 * awaitReply fetches a reply by the id that submit returned, and acknowledge then deletes it.
 */
#include "agent/agent_calls.h"

#include <algorithm>

#include "sys/http_client.h"
#include "sys/text.h"
#include "version.h"

namespace qel::agent {
namespace {

using namespace std::chrono_literals;

// Long enough for a large body to go through a slow link.
constexpr auto kCallTimeout = 60s;

// Every call carries the version header, and an Authorization header only when the token is
// non-empty, which is how join goes out without one. The body is left empty, so callers that POST
// must fill it in.
HttpRequest relayCall(const std::string& method, const std::string& url, const std::string& token) {
  HttpRequest r{method, url, {{"X-QEL-Version", version()}}, ""};
  if (!token.empty()) r.setHeader("Authorization", "Bearer " + token);
  return r;
}

// The relay's reason: the first line of its plain-text answer, when it gave one.
std::string reason(const HttpResponse& answer) {
  // When the body has no newline, find returns npos and substr keeps the whole body; an empty or
  // blank body gives the status text alone. For example, the body "queue full\nmore" with the
  // status text "Service Unavailable" gives "Service Unavailable: queue full".
  std::string text = trimSpace(answer.body.substr(0, answer.body.find('\n')));
  return text.empty() ? answer.statusText : answer.statusText + ": " + text;
}

// The answers every agent call shares; `what` names the call for the rest.
Status refusal(const HttpResponse& answer, const std::string& what) {
  switch (answer.status) {
    case 401:
      return Status(Code::kPermissionDenied,
                    "the relay does not accept this folder's agent token (" + reason(answer) +
                        "); pair again with qel join RELAY CODE");
    case 410:
      return Status(Code::kNotFound, "the session has ended (" + reason(answer) +
                                         "); the user starts a new one with qel-host and gives you its code");
    case 502:
    case 503:
    case 504:
      return Status(Code::kUnavailable, "the relay is unavailable (" + reason(answer) + ")");
    // Any 5xx not listed above still counts as kUnavailable, so the agent may retry it; every
    // other status (4xx, 3xx) is a refusal, kInvalidArgument. So 500 gives kUnavailable and 403
    // gives kInvalidArgument.
    default:
      return Status(answer.status >= 500 ? Code::kUnavailable : Code::kInvalidArgument,
                    "the relay refused " + what + " (" + reason(answer) + ")");
  }
}

Status unreachable(const Status& transport) {
  return Status(Code::kUnavailable, "cannot reach the relay: " + transport.message());
}

}  // namespace

Result<JoinAnswer> AgentCalls::join(const std::string& relay, const std::string& code) {
  HttpRequest call = relayCall("POST", relay + "/v1/agent/join", "");
  call.setHeader("Content-Type", "application/json");
  call.body = encodeJoinBody(code);
  Result<HttpResponse> answer = HttpClient(kCallTimeout).send(call);
  if (!answer.ok()) return unreachable(answer.status());
  // A 404 is checked before refusal because for join it means the pairing code is unknown; refusal
  // would report it only as a generic refusal.
  if (answer->status == 404)
    return Status(Code::kNotFound, "the relay does not know the pairing code " + code + " (" + reason(*answer) +
                                       "); check the code with the user");
  if (answer->status != 200) return refusal(*answer, "the join");
  Result<JoinAnswer> joined = decodeJoinAnswer(answer->body);
  // The relay answered 200 but its body did not decode, so this is kInternal rather than a
  // refusal.
  if (!joined.ok()) return Status(Code::kInternal, "the relay's join answer is unreadable: " + joined.status().message());
  return joined;
}

Result<std::string> AgentCalls::submit(const Request& request) const {
  HttpRequest call = relayCall("POST", relay_ + "/v1/agent/request", token_);
  call.setHeader("Content-Type", "application/json");
  call.body = encodeAgentRequest(request);
  Result<HttpResponse> answer = HttpClient(kCallTimeout).send(call);
  // The request may already be queued after a transport failure, so the code becomes kInternal
  // while unreachable's text is kept, which leaves kUnavailable for the answers below that say
  // nothing was queued.
  if (!answer.ok()) return Status(Code::kInternal, unreachable(answer.status()).message());
  if (answer->status == 429 || answer->status == 503)
    return Status(Code::kUnavailable, "the relay cannot take the request now (" + reason(*answer) + ")");
  // Any other non-200 status, including 401, 410 and 502/504, is recast as kInternal with
  // refusal's text, so the agent does not resend a request that might be queued.
  if (answer->status != 200) return Status(Code::kInternal, refusal(*answer, "the request").message());
  Result<std::string> id = decodeSubmitAnswer(answer->body);
  if (!id.ok()) return Status(Code::kInternal, "the relay's answer to the request is unreadable: " + id.status().message());
  return id;
}

Result<std::optional<Response>> AgentCalls::awaitReply(const std::string& id, std::chrono::seconds hold,
                                                       std::chrono::milliseconds callLimit) const {
  // The wait query asks the relay to hold the call up to hold.count() seconds. The client timeout
  // is hold plus 15 s, capped at callLimit: with hold 25 s and callLimit 60000 ms it is 40 s, and
  // with hold 120 s it is 60 s.
  HttpRequest call =
      relayCall("GET", relay_ + "/v1/agent/reply/" + id + "?wait=" + std::to_string(hold.count()), token_);
  // The relay holds the call up to `hold`; the rest is for the trip.
  Result<HttpResponse> answer = HttpClient(std::min<std::chrono::milliseconds>(hold + 15s, callLimit)).send(call);
  if (!answer.ok()) return unreachable(answer.status());
  // 204 means no reply arrived while the relay held the call. It is an empty optional, not an
  // error, so the caller can simply wait again.
  if (answer->status == 204) return std::optional<Response>();
  if (answer->status == 404)
    return Status(Code::kNotFound, "the relay has no reply for request " + id + " (" + reason(*answer) + ")");
  if (answer->status != 200) return refusal(*answer, "the wait for the reply");
  Result<Response> reply = decodeResponse(answer->body);
  if (!reply.ok()) return Status(Code::kInternal, "the host's reply is unreadable: " + reply.status().message());
  // The decoded reply is moved into the optional.
  return std::optional<Response>(std::move(*reply));
}

Status AgentCalls::acknowledge(const std::string& id, std::chrono::milliseconds callLimit) const {
  // DELETE on the same path as awaitReply's GET tells the relay it can drop the stored reply.
  HttpRequest call = relayCall("DELETE", relay_ + "/v1/agent/reply/" + id, token_);
  Result<HttpResponse> answer = HttpClient(callLimit).send(call);
  if (!answer.ok()) return unreachable(answer.status());
  if (answer->status != 200) return refusal(*answer, "the acknowledgement");
  return Status::Ok();
}

Result<AgentStatus> AgentCalls::status(std::chrono::milliseconds callLimit) const {
  // Unlike the other calls, a body that fails to decode is returned with the decoder's own status
  // and is not wrapped in kInternal.
  Result<HttpResponse> answer = HttpClient(callLimit).send(relayCall("GET", relay_ + "/v1/agent/status", token_));
  if (!answer.ok()) return unreachable(answer.status());
  if (answer->status != 200) return refusal(*answer, "the status call");
  return decodeAgentStatus(answer->body);
}

}  // namespace qel::agent
