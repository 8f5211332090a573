// The agent's endpoints: join with a pairing code, submit a request, wait for
// its reply, read the host's events, and the session's status.
#include <nlohmann/json.hpp>

#include <charconv>

#include "join_script.h"
#include "proto/json.h"
#include "proto/rand_hex.h"
#include "proto/records.h"
#include "secrets.h"
#include "event_page.h"
#include "service.h"

namespace qel::relay {
namespace {

using Ordered = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kTooManyTries = "too many failed tries from this address; wait a minute";

constexpr int kMaxWaitSeconds = 30;
constexpr int kDefaultWaitSeconds = 25;

Answer jsonAnswer(const Ordered& body) { return {200, json::dump(body), "application/json"}; }

// The web console's own requests: the host takes them as the user's word
// (answers to its questions, the permission mode, typed messages and uploads)
// and cannot tell who queued them, so they never come from the agent.
bool isConsoleOp(const std::string& op) { return op == "answer" || op == "settings" || op == "input"; }

// A machine session ("qel-host -daemon") serves only its user's web console:
// it lists folders and starts sessions with no permission gate.
constexpr const char* kMachineKind = "machine";

Clock::time_point waitDeadline(const Call& c) {
  int64_t seconds = std::min<int64_t>(queryNumber(c, "wait", kDefaultWaitSeconds), kMaxWaitSeconds);
  return Clock::now() + std::chrono::seconds(seconds);
}

}  // namespace

Answer RelayService::agentJoin(const Call& c) {
  if (c.body.size() > options_.maxSmallBody) return {413, "body too large"};
  Result<json::Value> body = json::parseObject(c.body);
  std::string code;
  if (!body.ok() || !json::readString(*body, "code", code)) return {400, "a join is {\"code\": \"<pairing code>\"}"};
  code = normalizeCode(code);
  // The try is counted before the code is looked up, so calls at once get no more tries than calls in a row.
  std::string client = limitKeyOf(c);
  if (!guesses_.take(client, now())) return {429, kTooManyTries};
  std::optional<SessionRecord> s = looksLikeCode(code) ? store_->sessionByCode(code) : std::nullopt;
  if (!s && looksLikeCode(code) && storeFailed()) return storeUnavailable();
  if (!s) return {404, "unknown pairing code"};
  guesses_.giveBack(client);
  if (s->closed) return {410, "this session has ended; ask the user for a new pairing code"};
  // Each join keeps a token and an audit entry as long as the session lasts:
  // whoever holds the code cannot make them grow without end.
  if (!joins_.take(std::to_string(s->id), now()))
    return {429, "this session was joined " + std::to_string(options_.maxJoinsPerHour) +
                     " times in the last hour; use the token you have, or wait"};
  std::string token = newToken("qa_");
  AgentRecord agent;
  agent.id = RandHex(8);  // random: the console shows it, and it tells nothing of the token
  agent.sessionId = s->id;
  agent.joinedAt = agent.lastSeenAt = now();
  agent.userAgent = clipText(c.userAgent, kMaxAgentUserAgent);
  Status added = store_->addAgentToken(sha256Hex(token), agent);
  if (added.ok()) added = store_->markJoined(s->id);
  if (!added.ok()) {
    joins_.giveBack(std::to_string(s->id));
    return {503, "the relay cannot store the join: " + added.message()};
  }
  audit(s->id, kAuditJoin,
        "agent " + agent.id + (c.userAgent.empty() ? ", no user agent" : ", user agent " + c.userAgent), clientOf(c));
  {
    std::lock_guard lock(mu_);
    live_[s->id].agentSeen = Clock::now();
  }
  Ordered out = Ordered::object();
  out["agent_token"] = token;
  out["code"] = s->code;
  return jsonAnswer(out);
}

// Counts an agent call as being served while it lives: the agent is online.
class RelayService::AgentCall {
 public:
  AgentCall(RelayService& service, int64_t sessionId) : service_(service), id_(sessionId) {
    std::lock_guard lock(service_.mu_);
    ++service_.live_[id_].agentCalls;
  }
  ~AgentCall() {
    {
      std::lock_guard lock(service_.mu_);
      Live& live = service_.live_[id_];
      --live.agentCalls;
      if (!revoked_) live.agentSeen = Clock::now();
    }
    if (!revoked_) service_.noteAgentSeen(id_);
  }
  // Its token was revoked meanwhile: the call's end is no sign of the agent.
  void revoked() { revoked_ = true; }

 private:
  RelayService& service_;
  int64_t id_;
  bool revoked_ = false;
};

Answer RelayService::agentSubmit(const Call& c) {
  if (c.body.size() > options_.maxBody) return {413, "body too large"};
  Answer refusal;
  std::optional<SessionRecord> s = authAgent(c, refusal);
  if (!s) return refusal;
  if (s->closed) return {410, "the session has ended"};
  Result<Request> request = decodeRequest(c.body);
  if (!request.ok()) return {400, "the request is not a valid Request: " + request.status().message()};
  if (request->op.empty()) return {400, "the request has no \"op\""};
  if (isConsoleOp(request->op))
    return {400, "\"" + request->op + "\" belongs to the user's web console; the agent cannot send it"};
  if (s->kind == kMachineKind) return {400, "this is a machine session: only its user's web console drives it"};
  if (store_->queuedRequests(s->id) >= options_.maxQueuedRequests)
    return {429, "the host has " + std::to_string(options_.maxQueuedRequests) +
                     " requests waiting already; wait for their replies first"};
  request->id = "q" + RandHex(12);
  Status queued = store_->enqueueRequest(s->id, request->id, encodeRequest(*request));
  if (!queued.ok()) return {503, "the relay cannot queue the request: " + queued.message()};
  noteRequest(s->id, *request);
  notify(s->id, "request");
  Ordered out = Ordered::object();
  out["id"] = request->id;
  return jsonAnswer(out);
}

// An agent waiting for the reply to one request; it counts as on the line meanwhile.
class RelayService::HeldReply final : public HeldCall {
 public:
  HeldReply(RelayService& r, int64_t sessionId, std::string tokenHash, std::string requestId,
            Clock::time_point deadline)
      : HeldCall(sessionId, deadline), r_(r), on_(r, sessionId), tokenHash_(std::move(tokenHash)),
        requestId_(std::move(requestId)) {}
  std::string topic() const override { return "reply:" + requestId_; }

  std::optional<Answer> check() override {
    r_.forgetOldReplies();
    // The store is asked outside the service's lock: on a server database a
    // call is a round trip, and other sessions' calls need not wait for it.
    if (!r_.store_->sessionOfAgentToken(tokenHash_)) {
      if (r_.storeFailed()) return storeUnavailable();
      on_.revoked();
      return Answer{401, "this agent's access was revoked"};
    }
    int64_t now = r_.now();
    ReplyState state = r_.store_->readReply(sessionId(), requestId_, now);
    if (!state.body && r_.storeFailed()) return storeUnavailable();
    bool gone = state.deliveredAt != 0 && now - state.deliveredAt >= r_.options_.replyGrace.count();
    if (state.body && !gone) return Answer{200, *state.body, "application/json"};
    if (gone) return Answer{404, "the reply to " + requestId_ + " was delivered and is no longer kept"};
    bool stopping;
    {
      std::lock_guard lock(r_.mu_);
      stopping = r_.stopping_;
    }
    std::optional<SessionRecord> current = r_.store_->sessionById(sessionId());
    if (!current && r_.storeFailed()) return storeUnavailable();
    if (!current || current->closed) return Answer{410, "the session has ended"};
    if (!state.known) return Answer{404, "unknown request id"};
    if (stopping || Clock::now() >= deadline()) return Answer{204, ""};
    return std::nullopt;
  }

 private:
  RelayService& r_;
  AgentCall on_;
  std::string tokenHash_;  // a revoked token's wait ends at once
  std::string requestId_;
};

// An agent waiting for the host's events after `after`.
class RelayService::HeldEvents final : public HeldCall {
 public:
  HeldEvents(RelayService& r, int64_t sessionId, std::string tokenHash, int64_t after, Clock::time_point deadline)
      : HeldCall(sessionId, deadline), r_(r), on_(r, sessionId), tokenHash_(std::move(tokenHash)), after_(after) {}
  std::string topic() const override { return "event"; }

  std::optional<Answer> check() override {
    bool stopping;
    {
      std::lock_guard lock(r_.mu_);
      stopping = r_.stopping_;
    }
    if (!r_.store_->sessionOfAgentToken(tokenHash_)) {
      if (r_.storeFailed()) return storeUnavailable();
      on_.revoked();
      return Answer{401, "this agent's access was revoked"};
    }
    std::vector<StoredEvent> events = r_.store_->eventsAfter(sessionId(), after_, kMaxEventsPerAnswer);
    if (events.empty() && r_.storeFailed()) return storeUnavailable();
    if (events.empty() && !stopping && Clock::now() < deadline()) {
      std::optional<SessionRecord> current = r_.store_->sessionById(sessionId());
      if (!current && r_.storeFailed()) return storeUnavailable();
      if (!current || current->closed) return Answer{410, "the session has ended"};
      return std::nullopt;
    }
    Ordered out = Ordered::object();
    putEventPage(out, events, after_);
    return jsonAnswer(out);
  }

 private:
  RelayService& r_;
  AgentCall on_;
  std::string tokenHash_;
  int64_t after_;
};

RelayService::Started RelayService::startAgentReply(const Call& c, const std::string& requestId) {
  Answer refusal;
  std::optional<SessionRecord> s = authAgent(c, refusal);
  if (!s) return {refusal, nullptr};
  // An ended session's tokens fetch its last replies (the one to "bye" comes
  // after the close) for a grace, and nothing else.
  if (s->closed && s->closedAt != 0 && now() - s->closedAt >= options_.closedGrace.count())
    return {Answer{410, "the session has ended"}, nullptr};
  auto held = std::make_unique<HeldReply>(*this, s->id, sha256Hex(c.bearer), requestId, waitDeadline(c));
  if (std::optional<Answer> now = held->check()) return {std::move(now), nullptr};
  return {std::nullopt, std::move(held)};
}

Answer RelayService::agentAck(const Call& c, const std::string& requestId) {
  Answer refusal;
  std::optional<SessionRecord> s = authAgent(c, refusal);
  if (!s) return refusal;
  switch (store_->ackReply(s->id, requestId, now())) {
    case AckOutcome::kAcknowledged:
      return {200, "ok\n"};
    case AckOutcome::kNotAnswered:
      return {409, "request " + requestId + " has no reply yet"};
    case AckOutcome::kUnknownRequest:
      break;
  }
  return {404, "no reply to " + requestId + " is kept"};
}

void RelayService::forgetOldReplies() {
  int64_t t = now();
  {
    std::lock_guard lock(mu_);
    if (t - repliesPurgedAt_ < 60) return;
    repliesPurgedAt_ = t;
  }
  store_->forgetRepliesDeliveredBefore(t - options_.replyGrace.count());
}

RelayService::Started RelayService::startAgentEvents(const Call& c) {
  Answer refusal;
  std::optional<SessionRecord> s = authAgent(c, refusal);
  if (!s) return {refusal, nullptr};
  if (s->closed) return {Answer{410, "the session has ended"}, nullptr};
  auto held = std::make_unique<HeldEvents>(*this, s->id, sha256Hex(c.bearer), queryNumber(c, "after", 0),
                                           waitDeadline(c));
  if (std::optional<Answer> now = held->check()) return {std::move(now), nullptr};
  return {std::nullopt, std::move(held)};
}

Answer RelayService::agentStatus(const Call& c) {
  Answer refusal;
  std::optional<SessionRecord> s = authAgent(c, refusal);
  if (!s) return refusal;
  if (s->closed) return {410, "the session has ended"};
  Ordered out = Ordered::object();
  out["code"] = s->code;
  out["host_online"] = online(s->id).host;
  out["joined"] = true;
  return jsonAnswer(out);
}

Answer RelayService::joinScript(const Call& c, const std::string& rawCode) {
  std::string code = normalizeCode(rawCode);
  std::string client = limitKeyOf(c);
  if (!guesses_.take(client, now())) return {429, refusalScript(kTooManyTries)};
  std::optional<SessionRecord> s = looksLikeCode(code) ? store_->sessionByCode(code) : std::nullopt;
  if (!s && looksLikeCode(code) && storeFailed()) return {503, refusalScript(storeUnavailable().body)};
  if (!s) return {404, refusalScript("unknown pairing code; ask the user for the current one")};
  guesses_.giveBack(client);
  if (s->closed) return {410, refusalScript("this session has ended; ask the user for a new pairing code")};
  return {200, joinScriptText(options_.publicUrl, s->code)};
}

}  // namespace qel::relay
