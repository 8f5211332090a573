// The web console signed in with an account key: the sign-in and sign-out,
// the owner's sessions and machines in one list, and the calls that reach a
// machine's daemon (browse, start, wake) and wait for its answer.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "audit.h"
#include "console/console_answer.h"
#include "console/console_auth.h"
#include "proto/json.h"
#include "proto/rand_hex.h"
#include "proto/records.h"
#include "secrets.h"
#include "service.h"
#include "sys/text.h"

namespace qel::relay {
namespace {

using Ordered = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// What a machine's daemon does for the console; anything else is not asked of it.
const char* const kMachineOps[] = {"ping", "ls", "start", "wake"};
constexpr size_t kMaxMachineArgs = 4;
constexpr size_t kMaxMachineArgBytes = 4096;

// The folder a host registered from: its host_info ends in ", dir <folder>".
std::string folderOf(const std::string& hostInfo) {
  size_t at = hostInfo.find("), dir ");
  return at == std::string::npos ? "" : hostInfo.substr(at + 7);
}

std::string argAt(const std::vector<std::string>& args, size_t i) { return i < args.size() ? args[i] : ""; }

// The trail's words for a start or a wake, as the user asks for it; browsing
// and pings change nothing and leave none.
std::string machineAuditDetail(const std::string& op, const std::vector<std::string>& args) {
  std::string name = argAt(args, 1).empty() ? "" : ", name " + argAt(args, 1);
  if (op == "start") return "start " + argAt(args, 0) + name + ", mode " + argAt(args, 3);
  return "wake " + argAt(args, 0) + name;
}

}  // namespace

Answer RelayService::consoleAccountSignIn(const Call& c) {
  if (!options_.accounts.enabled())
    return {404, "this relay has no accounts (it runs without -keys): sign in with the link that qel-host prints"};
  if (c.origin != originOf(options_.publicUrl)) return {403, "a sign-in from another site"};
  Result<json::Value> body = json::parseObject(c.body);
  std::string key;
  if (!body.ok() || !json::readString(*body, "key", key) || key.empty())
    return {400, "an account sign-in is {\"key\": \"<the account key qel-host -key takes>\"}"};
  // Wrong keys share the per-address budget of wrong codes and links: the
  // try counts before the lookup.
  std::string client = limitKeyOf(c);
  if (!guesses_.take(client, now())) return {429, "too many failed tries from this address; wait a minute"};
  std::optional<std::string> owner = options_.accounts.ownerOf(key);
  if (!owner) return {401, "unknown account key"};
  guesses_.giveBack(client);

  ConsoleOwner grant{*owner, now() + options_.consoleAccountFor.count()};
  Result<std::string> cookie = newConsoleLogin(c, std::nullopt, grant);
  if (!cookie.ok()) return {503, "the relay cannot store the sign-in: " + cookie.status().message()};
  Ordered out = Ordered::object();
  out["owner"] = grant.owner;
  out["expires_at"] = grant.expiresAt;
  out["token"] = consoleToken(*cookie);
  Answer a = consoleAnswer(out);
  a.headers.emplace_back("Set-Cookie", consoleCookieHeader(*cookie, secureConsole()));
  return a;
}

Answer RelayService::consoleSignOut(const Call& c) {
  std::string cookie = cookieValue(c.cookie, consoleCookieName(secureConsole()));
  if (cookie.empty()) return {401, "this browser is not signed in"};
  if (c.origin != originOf(options_.publicUrl)) return {403, "a console call from another site"};
  if (!sameSecret(c.consoleToken, consoleToken(cookie))) return {403, "a console call without the console's token"};
  Status ended = store_->endConsoleLogin(sha256Hex(cookie));
  if (!ended.ok()) return {503, "the relay cannot sign out now: " + ended.message()};
  Answer a = consoleAnswer(Ordered::object());
  a.headers.emplace_back("Set-Cookie", std::string(consoleCookieName(secureConsole())) +
                                           "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                           (secureConsole() ? "; Secure" : ""));
  return a;
}

Answer RelayService::consoleAccount(const Call& c) {
  if (!options_.accounts.enabled()) return {404, "this relay has no accounts (it runs without -keys)"};
  if (!c.origin.empty() && c.origin != originOf(options_.publicUrl)) return {403, "a console call from another site"};
  std::string cookie = cookieValue(c.cookie, consoleCookieName(secureConsole()));
  std::optional<ConsoleOwner> account = cookie.empty() ? std::nullopt : consoleAccountOf(sha256Hex(cookie));
  if (!account) return {401, "sign in with your account key"};
  std::vector<SessionRecord> sessions = store_->sessionsOfOwner(account->owner, kMaxAccountSessions);
  if (sessions.empty() && storeFailed()) return storeUnavailable();
  // A session belongs to the machine whose daemon runs on the same computer
  // (the same device key); the newest daemon of a computer is its machine.
  std::map<std::string, int64_t> machineOfDevice;
  for (const SessionRecord& s : sessions)
    if (s.kind == "machine" && !s.deviceKey.empty()) machineOfDevice.emplace(s.deviceKey, s.id);
  Ordered list = Ordered::array();
  for (const SessionRecord& s : sessions) {
    Ordered e = Ordered::object();
    e["id"] = s.id;
    e["name"] = s.name;
    e["kind"] = s.kind;
    e["group"] = s.group;
    e["folder"] = folderOf(s.hostInfo);
    e["host_info"] = s.hostInfo;
    e["code"] = s.code;
    Online seen = online(s.id);
    e["host_online"] = seen.host;
    e["agent_online"] = s.joined && seen.agent;
    e["joined"] = s.joined;
    auto machine = s.deviceKey.empty() ? machineOfDevice.end() : machineOfDevice.find(s.deviceKey);
    e["machine"] = machine == machineOfDevice.end() || machine->second == s.id ? 0 : machine->second;
    list.push_back(std::move(e));
  }
  Ordered out = Ordered::object();
  out["owner"] = account->owner;
  out["expires_at"] = account->expiresAt;
  out["token"] = consoleToken(cookie);
  out["sessions"] = std::move(list);
  return consoleAnswer(out);
}

// The console waiting for a machine's answer to one request: the reply when
// it comes; at the deadline the request is taken back if the daemon has not
// taken it yet, so nothing the user gave up on runs later.
class RelayService::HeldMachineCall final : public HeldCall {
 public:
  HeldMachineCall(RelayService& r, const SessionRecord& machine, Request request, Clock::time_point deadline)
      : HeldCall(machine.id, deadline), r_(r), machine_(machine), request_(std::move(request)) {}
  // A page that went away before its answer gave up as surely as one that
  // waited to the deadline: what the daemon has not taken is taken back.
  ~HeldMachineCall() override {
    if (!answered_) (void)r_.store_->withdrawRequest(sessionId(), request_.id);
  }
  std::string topic() const override { return "reply:" + request_.id; }

  std::optional<Answer> check() override {
    std::optional<Answer> a = look();
    answered_ = a.has_value();
    return a;
  }

 private:
  std::optional<Answer> look() {
    ReplyState reply = r_.store_->readReply(sessionId(), request_.id, r_.now());
    if (reply.body) return answer(*reply.body);
    std::optional<SessionRecord> current = r_.store_->sessionById(sessionId());
    if (!current && r_.storeFailed()) return storeUnavailable();
    if (!current || current->closed) return Answer{410, "the machine's session has ended"};
    bool stopping = false;
    {
      std::lock_guard lock(r_.mu_);
      stopping = r_.stopping_;
    }
    if (!stopping && Clock::now() < deadline()) return std::nullopt;
    if (r_.store_->withdrawRequest(sessionId(), request_.id))
      return Answer{504, "the machine did not take the request in time; nothing was done"};
    return Answer{504, "the machine has not answered yet; it may still finish (look at the list again shortly)"};
  }

  Answer answer(const std::string& body) {
    Result<Response> response = decodeResponse(body);
    if (!response.ok()) return Answer{502, "the machine's answer is not a reply: " + response.status().message()};
    Ordered out = Ordered::object();
    out["output"] = response->output;
    out["exit_code"] = response->exitCode;
    if (response->exitCode == 0) {
      if (std::optional<int64_t> opened = openedSession(response->output)) out["session"] = *opened;
    }
    return consoleAnswer(out);
  }

  // The session a start or a wake opened: a start names the new session's
  // pairing code, a wake the saved session's name. Only one of the machine's
  // owner on the machine's own computer counts.
  std::optional<int64_t> openedSession(const std::string& output) {
    auto mine = [&](const SessionRecord& s) {
      return !s.closed && s.owner == machine_.owner && s.deviceKey == machine_.deviceKey && s.kind != "machine";
    };
    if (request_.op == "start") {
      Result<json::Value> result = json::parseObject(output);
      std::string code;
      if (!result.ok() || !json::readString(*result, "code", code) || code.empty()) return std::nullopt;
      std::optional<SessionRecord> s = r_.store_->sessionByCode(code);
      if (s && mine(*s)) return s->id;
    } else if (request_.op == "wake") {
      std::string name = argAt(request_.args, 1);
      for (const SessionRecord& s : r_.store_->sessionsOfOwner(machine_.owner, kMaxAccountSessions))
        if (mine(s) && s.name == name) return s.id;  // newest first
    }
    return std::nullopt;
  }

  RelayService& r_;
  SessionRecord machine_;
  Request request_;
  bool answered_ = false;
};

RelayService::Started RelayService::startMachineCall(const Call& c, int64_t sessionId) {
  if (c.body.size() > options_.maxSmallBody) return {Answer{413, "body too large"}, nullptr};
  Answer refusal;
  bool byAccount = false;
  std::optional<SessionRecord> s = authConsole(c, sessionId, true, refusal, &byAccount);
  if (!s) return {refusal, nullptr};
  if (s->kind != "machine") return {Answer{400, "this session is not a machine (qel-host -daemon)"}, nullptr};
  if (s->closed) return {Answer{410, "the machine's session has ended"}, nullptr};

  Result<json::Value> body = json::parseObject(c.body);
  Request request;
  if (!body.ok() || !json::readString(*body, "op", request.op) || !json::readStrings(*body, "args", request.args) ||
      std::find(std::begin(kMachineOps), std::end(kMachineOps), request.op) == std::end(kMachineOps) ||
      request.args.size() > kMaxMachineArgs ||
      std::any_of(request.args.begin(), request.args.end(),
                  [](const std::string& a) { return a.size() > kMaxMachineArgBytes; }))
    return {Answer{400, "a machine call is {\"op\": \"ls\" | \"start\" | \"wake\" | \"ping\", \"args\": [up to 4 "
                        "texts]}"},
            nullptr};
  // A request for a machine that is not there would run whenever it comes
  // back, long after the user gave up on it.
  if (!online(s->id).host)
    return {Answer{409, "the machine is offline: start qel-host -daemon -key <your key> on it"}, nullptr};
  if (store_->queuedRequests(s->id) >= options_.maxQueuedRequests)
    return {Answer{429, "the machine has " + std::to_string(options_.maxQueuedRequests) +
                            " requests waiting already; try again once it has taken them"},
            nullptr};
  // "c…": the console's own requests; the relay keeps no event of their replies.
  request.id = "c" + RandHex(12);
  Status queued = store_->enqueueRequest(s->id, request.id, encodeRequest(request));
  if (!queued.ok()) return {Answer{503, "the relay cannot queue the request: " + queued.message()}, nullptr};
  if (request.op == "start" || request.op == "wake")
    audit(s->id, kAuditConsoleMachine,
          machineAuditDetail(request.op, request.args) + (byAccount ? ", signed in as account " + s->owner : ""),
          clientOf(c));
  notify(s->id, "request");
  auto held = std::make_unique<HeldMachineCall>(*this, *s, std::move(request), Clock::now() + options_.machineCallWait);
  if (std::optional<Answer> now = held->check()) return {std::move(now), nullptr};
  return {std::nullopt, std::move(held)};
}

}  // namespace qel::relay
