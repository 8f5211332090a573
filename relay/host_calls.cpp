// The host's endpoints: register, resume, the long poll, replies, events,
// feedback, close and the account check.
#include <nlohmann/json.hpp>

#include <random>
#include <thread>

#include "proto/json.h"
#include "proto/records.h"
#include "secrets.h"
#include "service.h"
#include "sys/text.h"

namespace qel::relay {
namespace {

using Ordered = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

Answer jsonAnswer(const Ordered& body) { return {200, json::dump(body), "application/json"}; }

// A poll's claim in a shared store: random, so no two processes pick the same; never 0 (no poll).
int64_t newPollId() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return static_cast<int64_t>(random() >> 2) + 1;
}

Answer tooLarge(size_t limit) {
  return {413, "body too large (the limit is " + std::to_string(limit / 1024) + " KiB)"};
}

// The device a session is bound to, for its audit trail.
std::string deviceText(const std::string& deviceId) {
  return deviceId.empty() ? "unsigned (no device)" : "device " + deviceId;
}

// What a poll names: its host process ("poller") and the requests that host
// has received ("received", ids separated by commas). A host that sends no
// "received" names nothing, and polling again confirms what it was sent.
struct PollNames {
  std::string poller;
  std::optional<std::vector<std::string>> received;
};
constexpr size_t kMaxPollerChars = 64;
constexpr size_t kMaxNamedRequests = 64;

std::optional<PollNames> pollNames(const Call& c) {
  PollNames out;
  if (auto it = c.query.find("poller"); it != c.query.end()) out.poller = it->second;
  if (out.poller.size() > kMaxPollerChars) return std::nullopt;
  auto it = c.query.find("received");
  if (it == c.query.end()) return out;
  out.received.emplace();
  for (std::string& id : split(it->second, ","))
    if (!id.empty()) out.received->push_back(std::move(id));
  if (out.received->size() > kMaxNamedRequests) return std::nullopt;
  return out;
}

}  // namespace

Answer RelayService::registerHost(const Call& c) {
  if (c.body.size() > options_.maxSmallBody) return tooLarge(options_.maxSmallBody);
  Result<json::Value> body = json::parseObject(c.body);
  SessionRecord s;
  if (!body.ok() || !json::readString(*body, "name", s.name) || !json::readString(*body, "kind", s.kind) ||
      !json::readString(*body, "group", s.group) || !json::readString(*body, "host_info", s.hostInfo))
    return {400, "the registration is not a JSON object of texts"};

  std::string client = limitKeyOf(c);
  if (options_.accounts.enabled()) {
    if (c.accountKey.empty()) return {401, "this relay needs an account key: start qel-host with -key <key>"};
    // Keys are guessed no faster than pairing codes: the try counts before the lookup.
    if (!guesses_.take(client, now())) return {429, "too many failed tries from this address; wait a minute"};
    std::optional<std::string> owner = options_.accounts.ownerOf(c.accountKey);
    if (!owner) return {401, "unknown account key"};
    guesses_.giveBack(client);
    s.owner = *owner;
  }

  Answer refusal;
  std::optional<DeviceProof> proof = proveDevice(c, refusal);
  if (!proof) return refusal;
  if (proof->key.empty() && !options_.allowUnsigned)
    return {401,
            "this relay takes only registrations signed by the computer's device key; qel-host could not read "
            "its identity in ~/.qel-host (check that folder's permissions)"};
  s.deviceId = proof->deviceId;
  s.deviceKey = proof->key;
  s.createdAt = now();

  // The counts and the new row are one step, so registrations at once cannot pass a limit together.
  std::lock_guard lock(registerMu_);
  if (!proof->key.empty() && store_->openSessionsOfDevice(proof->key) >= options_.maxSessionsPerDevice)
    return {429, "this computer has " + std::to_string(options_.maxSessionsPerDevice) +
                     " open sessions on this relay; end some (/end) before starting another"};
  if (store_->openSessions() >= options_.maxOpenSessions)
    return {429, "this relay has " + std::to_string(options_.maxOpenSessions) +
                     " open sessions, its limit; try again later or ask its operator"};
  if (!registrations_.take(client, s.createdAt))
    return {429, "too many new sessions from this address (" + std::to_string(options_.maxRegistrationsPerHour) +
                     " an hour); resume a saved one or wait"};

  std::string token = newToken("qh_");
  s.hostTokenHash = sha256Hex(token);
  Status created(Code::kInternal, "no free pairing code");
  for (int attempt = 0; attempt < 5 && !created.ok(); ++attempt) {  // a code collision is rare; try a new one
    s.code = newCode();
    created = store_->createSession(s);
  }
  if (!created.ok()) {
    registrations_.giveBack(client);
    return {503, "the relay cannot store the session: " + created.message()};
  }
  audit(s.id, kAuditRegister,
        deviceText(s.deviceId) + ", name " + s.name + (s.owner.empty() ? "" : ", owner " + s.owner), clientOf(c));

  RegisterResp resp{s.code, token, s.owner, consoleLink(s.id)};
  return {200, encodeRegisterResp(resp), "application/json"};
}

Answer RelayService::resume(const Call& c) {
  Answer refusal;
  std::optional<SessionRecord> s = authHost(c, refusal, 404);
  if (!s) return refusal;
  if (s->closed) return {410, "the session has ended"};
  sawHost(*s);
  audit(s->id, kAuditResume, deviceText(s->deviceId), clientOf(c));
  Ordered out = Ordered::object();
  {
    std::lock_guard lock(mu_);
    // A new host process: the poll its predecessor left behind gives way,
    // here or in any other relay process, before what was sent to it goes back.
    store_->dropPoll(s->id);
    store_->requeueSent(s->id);  // the host that vanished may never have had them
    ++live_[s->id].resumes;
  }
  out["joined"] = s->joined;
  out["agent_online"] = s->joined && online(s->id).agent;
  out["code"] = s->code;  // the user may have made a new one in the web console since
  notify(s->id);
  if (!s->owner.empty()) out["owner"] = s->owner;
  if (std::string web = consoleLink(s->id); !web.empty()) out["web"] = web;
  return jsonAnswer(out);
}

// A host's poll: the next request as soon as there is one, 204 when the hold
// ends empty or a new host process resumes the session, 409 when a newer poll
// of the session takes over.
class RelayService::HeldPoll final : public HeldCall {
 public:
  HeldPoll(RelayService& r, int64_t sessionId, uint64_t poll, uint64_t resumes, std::string poller, int64_t pollId)
      : HeldCall(sessionId, Clock::now() + r.options_.pollHold),
        r_(r),
        poll_(poll),
        resumes_(resumes),
        poller_(std::move(poller)),
        pollId_(pollId) {}
  std::string topic() const override { return "request"; }
  ~HeldPoll() override {
    if (r_.store_->shared()) r_.store_->releasePoll(sessionId(), pollId_, r_.now());
    std::lock_guard lock(r_.mu_);
    Live& live = r_.live_[sessionId()];
    if (live.polls == poll_) live.polling = false;
    live.hostSeen = Clock::now();
  }

  std::optional<Answer> check() override {
    if (r_.store_->shared()) return checkShared();
    std::lock_guard lock(r_.mu_);
    // Its host polled again (this connection is dead to it) or another
    // qel-host serves the session: either way this poll takes nothing.
    if (r_.live_[sessionId()].polls != poll_) return tookOver();
    if (std::optional<std::string> request = r_.store_->takeNextRequest(sessionId(), poller_))
      return Answer{200, *request, "application/json"};
    std::optional<SessionRecord> current = r_.store_->sessionById(sessionId());
    if (!current && r_.storeFailed()) return storeUnavailable();
    if (!current || current->closed) return Answer{410, "the session has ended"};
    if (r_.stopping_ || r_.live_[sessionId()].resumes != resumes_ || Clock::now() >= deadline())
      return Answer{204, ""};
    return std::nullopt;
  }

 private:
  static Answer tookOver() {
    return Answer{409, "a newer poll of this session took over; another qel-host is serving it"};
  }

  // Several processes: the store's row lock, not this process's, keeps a
  // resume from slipping between a look at the poll and the take, and a
  // newer poll on any relay takes the session from this one.
  std::optional<Answer> checkShared() {
    Store::PollLoss lost = Store::PollLoss::kNone;
    if (std::optional<std::string> request = r_.store_->takeNextRequestFor(sessionId(), pollId_, poller_, lost))
      return Answer{200, *request, "application/json"};
    if (r_.storeFailed()) return storeUnavailable();
    std::optional<SessionRecord> current = r_.store_->sessionById(sessionId());
    if (!current && r_.storeFailed()) return storeUnavailable();
    if (!current || current->closed) return Answer{410, "the session has ended"};
    std::lock_guard lock(r_.mu_);
    // A resume here or on another relay sends the poll away empty.
    bool resumed = r_.live_[sessionId()].resumes != resumes_ || lost == Store::PollLoss::kDropped;
    if (lost == Store::PollLoss::kTakenOver && !resumed) return tookOver();
    if (resumed || r_.stopping_ || Clock::now() >= deadline()) return Answer{204, ""};
    return std::nullopt;
  }

  RelayService& r_;
  uint64_t poll_;
  uint64_t resumes_;
  std::string poller_;
  int64_t pollId_;  // this poll's claim on the session in a shared store
};

RelayService::Started RelayService::startNext(const Call& c) {
  Answer refusal;
  std::optional<SessionRecord> s = authHost(c, refusal);
  // A poll is a GET: a load balancer sends it again to another relay when the
  // one holding it dies. Its signature was taken there, so this copy is a
  // replay; it gets nothing, but as an empty poll, so the host polls again
  // (signed anew) instead of taking a 401 for a session that is gone.
  if (!s && refusal.body == kReplayedCall) return {Answer{204, ""}, nullptr};
  if (!s) return {refusal, nullptr};
  if (s->closed) return {Answer{410, "the session has ended"}, nullptr};
  sawHost(*s);
  std::optional<PollNames> names = pollNames(c);
  if (!names)
    return {Answer{400, "a poll names one poller of at most 64 characters and at most 64 received requests"},
            nullptr};
  uint64_t poll = 0, resumes = 0;
  bool tookOver = false;
  {
    std::lock_guard lock(mu_);
    Live& live = live_[s->id];
    if (names->received)
      store_->settleSent(s->id, names->poller, *names->received);
    else
      store_->confirmSent(s->id);  // this host polls again, so the last poll's answer reached it
    tookOver = live.polling;
    live.polling = true;
    poll = ++live.polls;
    resumes = live.resumes;
  }
  int64_t pollId = 0;
  if (store_->shared()) {
    // The same rule across processes: this poll takes the session from one
    // held on any relay, which the change wakes to answer 409.
    pollId = newPollId();
    store_->claimPoll(s->id, pollId, now());
    tookOver = true;
  }
  if (tookOver) notify(s->id, "request");  // the poll held so far answers 409
  auto held = std::make_unique<HeldPoll>(*this, s->id, poll, resumes, names->poller, pollId);
  if (std::optional<Answer> now = held->check()) {
    held.reset();  // the poll is free again before the answer leaves
    return {std::move(now), nullptr};
  }
  return {std::nullopt, std::move(held)};
}

Answer RelayService::reply(const Call& c) {
  if (c.body.size() > options_.maxBody) return tooLarge(options_.maxBody);
  Answer refusal;
  std::optional<SessionRecord> s = authHost(c, refusal);
  if (!s) return refusal;
  Result<Response> response = decodeResponse(c.body);
  if (!response.ok()) return {400, "the reply is not a valid Response: " + response.status().message()};
  if (response->id.empty()) return {400, "the reply has no \"id\""};
  ReplyOutcome outcome = store_->storeReply(s->id, response->id, encodeResponse(*response));
  if (outcome != ReplyOutcome::kStored && storeFailed()) return storeUnavailable();  // the host sends it again
  switch (outcome) {
    case ReplyOutcome::kUnknownRequest:
      return {404, "no request " + response->id + " waits for a reply in this session"};
    case ReplyOutcome::kAlreadyAnswered:
      return {409, "request " + response->id + " was already answered"};
    case ReplyOutcome::kStored:
      break;
  }
  noteReply(s->id, *response);
  notify(s->id, "reply:" + response->id);
  return {200, "ok\n"};
}

Answer RelayService::event(const Call& c) {
  if (c.body.size() > options_.maxSmallBody) return tooLarge(options_.maxSmallBody);
  Answer refusal;
  std::optional<SessionRecord> s = authHost(c, refusal);
  if (!s) return refusal;
  Result<json::Value> body = json::parseObject(c.body);
  std::string kind;
  if (!body.ok() || !json::readString(*body, "kind", kind) || kind.empty())
    return {400, "an event is a JSON object with a \"kind\""};
  if (s->closed) return {410, "the session has ended"};
  if (store_->addEvent(s->id, json::dump(*body), options_.keepEvents) == 0 && storeFailed()) return storeUnavailable();
  notify(s->id, "event");
  Ordered out = Ordered::object();
  out["agent_online"] = online(s->id).agent;
  out["code"] = s->code;
  return jsonAnswer(out);
}

Answer RelayService::feedback(const Call& c) {
  if (c.body.size() > options_.maxSmallBody) return tooLarge(options_.maxSmallBody);
  Answer refusal;
  std::optional<SessionRecord> s = authHost(c, refusal);
  if (!s) return refusal;
  Result<json::Value> body = json::parseObject(c.body);
  std::string content;
  if (!body.ok() || !json::readString(*body, "content", content))
    return {400, "feedback is a JSON object with a \"content\" text"};
  Ordered event = Ordered::object();
  event["kind"] = "feedback";
  event["content"] = content;
  store_->addEvent(s->id, json::dump(event), options_.keepEvents);
  notify(s->id, "event");
  return {200, "ok\n"};
}

Answer RelayService::close(const Call& c) {
  Answer refusal;
  std::optional<SessionRecord> s = authHost(c, refusal);
  if (!s) return refusal;
  Status closed = store_->closeSession(s->id);
  if (!closed.ok()) return {503, closed.message()};
  audit(s->id, kAuditClose, "by the host", clientOf(c));
  notify(s->id);
  return {200, "ok\n"};
}

Answer RelayService::whoami(const Call& c) {
  if (!options_.accounts.enabled()) return {404, "this relay has no accounts"};
  if (c.accountKey.empty()) return {401, "no account key (X-QEL-Key)"};
  std::string client = limitKeyOf(c);
  if (!guesses_.take(client, now())) return {429, "too many failed tries from this address; wait a minute"};
  std::optional<std::string> owner = options_.accounts.ownerOf(c.accountKey);
  if (!owner) return {401, "unknown account key"};
  guesses_.giveBack(client);
  Ordered out = Ordered::object();
  out["Account"] = *owner;
  return jsonAnswer(out);
}

}  // namespace qel::relay
