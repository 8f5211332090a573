// The web console's calls: sign-in with the session's one-time link, the
// session's status and events for the page, the user's requests to the host
// ("input" with its uploads, "answer", "settings", stop), ending the session,
// and the record of the agent's work that the page shows.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

#include "audit.h"
#include "console/console_answer.h"
#include "console/console_auth.h"
#include "proto/json.h"
#include "proto/rand_hex.h"
#include "proto/records.h"
#include "secrets.h"
#include "event_page.h"
#include "service.h"
#include "sys/text.h"

namespace qel::relay {
namespace {

using Ordered = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kMaxWaitSeconds = 30;
constexpr int kDefaultWaitSeconds = 25;
// What the page shows of one operation's text or result; the rest stays with
// the agent and the host.
constexpr size_t kShownBytes = 8 * 1024;
// The newest joins the page lists; joins are limited per hour, but a long
// session may gather many.
constexpr int64_t kMaxListedAgents = 100;

const char* const kModes[] = {"plan", "ask", "edits", "full"};

// At most `limit` bytes from the start, cut before a character, not inside one.
std::string head(const std::string& text, size_t limit, bool& cut) {
  cut = text.size() > limit;
  if (!cut) return text;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// At most `limit` bytes from the end, starting at a character.
std::string tail(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t from = text.size() - limit;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

// Lines in the numbered form of a read ("     1\t…"), for the page's summary.
int64_t numberedLines(const std::string& output) {
  int64_t n = 0;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    if (end - start > 7 && output[start + 6] == '\t') ++n;
    start = end + 1;
  }
  return n;
}

Ordered sessionJson(const SessionRecord& s) {
  Ordered out = Ordered::object();
  out["id"] = s.id;
  out["name"] = s.name;
  out["kind"] = s.kind;
  out["code"] = s.code;
  out["host_info"] = s.hostInfo;
  out["owner"] = s.owner;
  out["joined"] = s.joined;
  out["closed"] = s.closed;
  return out;
}

std::string_view consoleAuditKind(const std::string& action) {
  if (action == "answer") return kAuditConsoleAnswer;
  if (action == "settings") return kAuditConsoleSettings;
  return kAuditConsoleInput;  // a message, uploads, or stop
}

// What the trail says of a console request: its decision or mode, a message's
// size and its uploads' names; never the message itself.
std::string consoleAuditDetail(const Request& request) {
  if (request.op == "answer") return request.args.at(0) + ": " + request.args.at(1);
  if (request.op == "settings") return request.args.at(0);
  if (!request.args.empty()) return "stop";
  std::string detail = "message, " + std::to_string(request.stdinText.size()) + " bytes";
  for (const File& f : request.files) detail += ", upload " + f.name + " (" + std::to_string(f.data.size()) + " bytes)";
  return detail;
}

}  // namespace

std::string RelayService::consoleLink(int64_t sessionId) {
  if (options_.publicUrl.empty()) return "";  // a relay that names no address has no console to send anyone to
  std::string secret = newToken("ql_");
  if (!store_->setConsoleLink(sessionId, sha256Hex(secret)).ok()) return "";
  return consoleLinkUrl(options_.publicUrl, secret);
}

bool RelayService::secureConsole() const { return startsWith(originOf(options_.publicUrl), "https://"); }

std::optional<SessionRecord> RelayService::authConsole(const Call& c, int64_t sessionId, bool changes,
                                                        Answer& refusal, bool* byAccount) {
  std::string cookie = cookieValue(c.cookie, consoleCookieName(secureConsole()));
  if (cookie.empty()) {
    refusal = {401, "sign in with the web console link that qel-host prints"};
    return std::nullopt;
  }
  // A page of another site may make the browser call us, cookie and all
  // (SameSite aside); it can neither send our origin nor know the token.
  std::string origin = originOf(options_.publicUrl);
  if ((changes || !c.origin.empty()) && c.origin != origin) {
    refusal = {403, "a console call from another site"};
    return std::nullopt;
  }
  if (changes && !sameSecret(c.consoleToken, consoleToken(cookie))) {
    refusal = {403, "a console call without the console's token"};
    return std::nullopt;
  }
  std::string login = sha256Hex(cookie);
  std::vector<int64_t> granted = store_->consoleSessions(login);
  std::optional<ConsoleOwner> account = consoleAccountOf(login);
  if (granted.empty() && !account) {
    refusal = {401, "this browser's sign-in is unknown here; sign in again with the link qel-host prints"};
    return std::nullopt;
  }
  // An account opens its owner's sessions and no one else's: another
  // owner's session is as unknown as one never signed in to.
  std::optional<SessionRecord> s = store_->sessionById(sessionId);
  bool byLink = std::find(granted.begin(), granted.end(), sessionId) != granted.end();
  bool ownedSession = s && account && !s->owner.empty() && s->owner == account->owner;
  if (!s || (!byLink && !ownedSession)) {
    refusal = {404, "no such session for this sign-in"};
    return std::nullopt;
  }
  if (byAccount) *byAccount = !byLink;
  return s;
}

std::optional<ConsoleOwner> RelayService::consoleAccountOf(const std::string& loginHash) {
  if (!options_.accounts.enabled()) return std::nullopt;
  std::optional<ConsoleOwner> account = store_->consoleOwner(loginHash, now());
  if (!account || !options_.accounts.hasOwner(account->owner)) return std::nullopt;
  return account;
}

Result<std::string> RelayService::newConsoleLogin(const Call& c, std::optional<int64_t> session,
                                                  std::optional<ConsoleOwner> owner) {
  std::string earlier = cookieValue(c.cookie, consoleCookieName(secureConsole()));
  std::vector<int64_t> sessions;
  if (!earlier.empty()) {
    sessions = store_->consoleSessions(sha256Hex(earlier));
    if (!owner) owner = consoleAccountOf(sha256Hex(earlier));  // its expiry stays as it was
  }
  if (session) sessions.push_back(*session);
  std::string cookie = newToken("qc_");
  std::string login = sha256Hex(cookie);
  for (int64_t id : sessions)
    if (Status granted = store_->grantConsole(login, id, now()); !granted.ok()) return granted;
  if (owner)
    if (Status granted = store_->grantConsoleOwner(login, *owner); !granted.ok()) return granted;
  return cookie;
}

Answer RelayService::consoleSignIn(const Call& c) {
  if (c.origin != originOf(options_.publicUrl)) return {403, "a sign-in from another site"};
  Result<json::Value> body = json::parseObject(c.body);
  std::string link;
  if (!body.ok() || !json::readString(*body, "link", link) || link.empty())
    return {400, "a sign-in is {\"link\": \"<the secret after #login= in the link>\"}"};
  // A wrong link counts as a wrong pairing code does: the secret is far too
  // long to guess, but nobody gets to try a million.
  std::string client = limitKeyOf(c);
  if (!guesses_.take(client, now())) return {429, "too many failed tries from this address; wait a minute"};
  std::optional<int64_t> sessionId = store_->takeConsoleLink(sha256Hex(link));
  if (!sessionId)
    return {401, "this sign-in link was used already or is unknown; qel-host prints a fresh one each time it starts"};
  guesses_.giveBack(client);
  Result<std::string> cookie = newConsoleLogin(c, *sessionId, std::nullopt);
  if (!cookie.ok()) return {503, "the relay cannot store the sign-in: " + cookie.status().message()};
  audit(*sessionId, kAuditConsoleSignIn, "with the session's link", clientOf(c));
  Ordered out = Ordered::object();
  out["session"] = *sessionId;
  out["token"] = consoleToken(*cookie);
  Answer a = consoleAnswer(out);
  a.headers.emplace_back("Set-Cookie", consoleCookieHeader(*cookie, secureConsole()));
  return a;
}

Answer RelayService::consoleMe(const Call& c) {
  std::string cookie = cookieValue(c.cookie, consoleCookieName(secureConsole()));
  if (!c.origin.empty() && c.origin != originOf(options_.publicUrl)) return {403, "a console call from another site"};
  std::vector<int64_t> granted = cookie.empty() ? std::vector<int64_t>{} : store_->consoleSessions(sha256Hex(cookie));
  std::optional<ConsoleOwner> account = cookie.empty() ? std::nullopt : consoleAccountOf(sha256Hex(cookie));
  if (granted.empty() && !account) return {401, "sign in with the web console link that qel-host prints"};
  Ordered sessions = Ordered::array();
  for (int64_t id : granted)
    if (std::optional<SessionRecord> s = store_->sessionById(id)) sessions.push_back(sessionJson(*s));
  Ordered out = Ordered::object();
  out["token"] = consoleToken(cookie);
  if (account) {
    // The owner's own sessions open too (its machines have a page of their own).
    for (const SessionRecord& s : store_->sessionsOfOwner(account->owner, kMaxAccountSessions))
      if (s.kind != "machine" && std::find(granted.begin(), granted.end(), s.id) == granted.end())
        sessions.push_back(sessionJson(s));
    Ordered a = Ordered::object();
    a["owner"] = account->owner;
    a["expires_at"] = account->expiresAt;
    out["account"] = std::move(a);
  }
  out["sessions"] = std::move(sessions);
  return consoleAnswer(out);
}

Answer RelayService::consoleStatus(const Call& c, int64_t sessionId) {
  Answer refusal;
  std::optional<SessionRecord> s = authConsole(c, sessionId, false, refusal);
  if (!s) return refusal;
  Ordered out = sessionJson(*s);
  std::lock_guard lock(mu_);
  Live& live = live_[s->id];
  out["host_online"] = hostOnlineLocked(live);
  out["agent_online"] = agentOnlineLocked(live);
  return consoleAnswer(out);
}

// A page waiting for the session's events after `after`; unlike the agent's
// wait it says nothing about who is online, it only reads.
class RelayService::HeldConsoleEvents final : public HeldCall {
 public:
  HeldConsoleEvents(RelayService& r, int64_t sessionId, int64_t after, Clock::time_point deadline)
      : HeldCall(sessionId, deadline), r_(r), after_(after) {}
  std::string topic() const override { return "event"; }

  std::optional<Answer> check() override {
    std::vector<StoredEvent> events;
    Ordered out = Ordered::object();
    {
      std::lock_guard lock(r_.mu_);
      events = r_.store_->eventsAfter(sessionId(), after_, kMaxEventsPerAnswer);
      std::optional<SessionRecord> current = r_.store_->sessionById(sessionId());
      bool closed = !current || current->closed;
      if (events.empty() && !closed && !r_.stopping_ && Clock::now() < deadline()) return std::nullopt;
      Live& live = r_.live_[sessionId()];
      out["host_online"] = !closed && r_.hostOnlineLocked(live);
      out["agent_online"] = !closed && r_.agentOnlineLocked(live);
      out["closed"] = closed;
    }
    putEventPage(out, events, after_);
    return consoleAnswer(out);
  }

 private:
  RelayService& r_;
  int64_t after_;
};

RelayService::Started RelayService::startConsoleEvents(const Call& c, int64_t sessionId) {
  Answer refusal;
  std::optional<SessionRecord> s = authConsole(c, sessionId, false, refusal);
  if (!s) return {refusal, nullptr};
  int64_t seconds = std::min<int64_t>(queryNumber(c, "wait", kDefaultWaitSeconds), kMaxWaitSeconds);
  auto held = std::make_unique<HeldConsoleEvents>(*this, s->id, queryNumber(c, "after", 0),
                                                  Clock::now() + std::chrono::seconds(seconds));
  if (std::optional<Answer> now = held->check()) return {std::move(now), nullptr};
  return {std::nullopt, std::move(held)};
}

std::optional<Answer> RelayService::checkConsole(const Call& c, int64_t sessionId) {
  Answer refusal;
  if (!authConsole(c, sessionId, true, refusal)) return refusal;
  return std::nullopt;
}

Answer RelayService::consoleAct(const Call& c, int64_t sessionId, const std::string& action) {
  if (c.body.size() > options_.maxBody) return {413, "body too large"};
  Answer refusal;
  bool byAccount = false;
  std::optional<SessionRecord> s = authConsole(c, sessionId, true, refusal, &byAccount);
  if (!s) return refusal;
  // The trail says when the account sign-in, not the session's own link, did it.
  std::string by = byAccount ? ", signed in as account " + s->owner : "";
  if (s->closed) return {410, "the session has ended"};
  if (action == "end") {
    Status closed = store_->closeSession(s->id);
    if (!closed.ok()) return {503, closed.message()};
    audit(s->id, kAuditClose, "from the web console" + by, clientOf(c));
    notify(s->id);
    return consoleAnswer(Ordered::object());
  }

  if (action == "rotate" || action == "revoke" || action == "revoke-agent") {
    Ordered out = Ordered::object();
    std::string auditDetail = "new pairing code";
    if (action == "revoke") {
      out["revoked"] = store_->revokeAgentTokens(s->id);
      auditDetail = "agents revoked, new pairing code";
      std::lock_guard lock(mu_);
      live_[s->id].agentSeen = {};
    } else if (action == "revoke-agent") {
      Result<json::Value> body = json::parseObject(c.body);
      std::string agentId;
      if (!body.ok() || !json::readString(*body, "agent", agentId) || agentId.empty())
        return {400, "a revoke is {\"agent\": \"<the agent's id>\"}"};
      AgentRevoke revoked = store_->revokeAgent(s->id, agentId);
      if (revoked == AgentRevoke::kUnknownAgent)
        return storeFailed() ? storeUnavailable() : Answer{404, "no such agent in this session"};
      if (revoked == AgentRevoke::kAlreadyRevoked) return consoleAnswer(out);  // nothing new: the code stays
      out["revoked"] = 1;
      auditDetail = "agent " + agentId + " revoked, new pairing code";
      // The last agent gone: its latest call no longer shows it online. Any
      // other agent left marks the session again with its next call.
      std::vector<AgentRecord> left = store_->agentsOfSession(s->id, kMaxListedAgents);
      if (std::none_of(left.begin(), left.end(), [](const AgentRecord& a) { return !a.revoked; })) {
        std::lock_guard lock(mu_);
        live_[s->id].agentSeen = {};
      }
    }
    // A revoked agent still knows the code and could join again: revoking
    // gives the session a new one too.
    Status set(Code::kInternal, "no free pairing code");
    std::string code;
    for (int attempt = 0; attempt < 5 && !set.ok(); ++attempt) set = store_->setCode(s->id, code = newCode());
    if (!set.ok()) return {503, "the relay cannot store a new pairing code: " + set.message()};
    out["code"] = code;
    joins_.forget(std::to_string(s->id));  // the user's new code: its agent may join at once
    audit(s->id, kAuditConsoleCode, auditDetail + by, clientOf(c));
    notify(s->id);  // a revoked agent's held calls end now
    return consoleAnswer(out);
  }

  Request request;
  Result<json::Value> body = json::Value::object();
  if (action != "input") body = json::parseObject(c.body.empty() ? "{}" : c.body);  // an upload is parsed once, below
  if (!body.ok()) return {400, "a console call's body is a JSON object"};
  if (action == "input") {
    // The page sends the message as "stdin" and its attachments as "files"
    // ({"name", "data" in Base64}), the fields of the request the host takes.
    Result<Request> sent = decodeRequest(c.body);
    if (!sent.ok()) return {400, "the message is not {\"stdin\": text, \"files\": [...]}: " + sent.status().message()};
    request.stdinText = std::move(sent->stdinText);
    request.files = std::move(sent->files);
  } else if (action == "answer") {
    std::string askId, decision, text;
    if (!json::readString(*body, "ask_id", askId) || !json::readString(*body, "decision", decision) ||
        !json::readString(*body, "text", text) || askId.empty() || decision.empty())
      return {400, "an answer is {\"ask_id\", \"decision\", \"text\"}"};
    request.args = {askId, decision};
    request.stdinText = std::move(text);
  } else if (action == "settings") {
    std::string mode;
    if (!json::readString(*body, "mode", mode) || std::find(std::begin(kModes), std::end(kModes), mode) == std::end(kModes))
      return {400, "settings are {\"mode\": \"plan\" | \"ask\" | \"edits\" | \"full\"}"};
    request.args = {"mode=" + mode};
  } else if (action == "stop") {
    request.args = {"stop"};
  } else {
    return {404, "not found"};
  }
  request.op = action == "stop" ? "input" : action;
  if (store_->queuedRequests(s->id) >= options_.maxQueuedRequests)
    return {429, "the host has " + std::to_string(options_.maxQueuedRequests) +
                     " requests waiting already; try again once it has taken them"};
  // "c…": the console's own requests, whose empty replies nobody fetches.
  request.id = "c" + RandHex(12);
  Status queued = store_->enqueueRequest(s->id, request.id, encodeRequest(request));
  if (!queued.ok()) return {503, "the relay cannot queue the request: " + queued.message()};
  audit(s->id, consoleAuditKind(action), consoleAuditDetail(request) + by, clientOf(c));
  notify(s->id, "request");
  Ordered out = Ordered::object();
  out["id"] = request.id;
  return consoleAnswer(out);
}

Answer RelayService::consoleAgents(const Call& c, int64_t sessionId) {
  Answer refusal;
  std::optional<SessionRecord> s = authConsole(c, sessionId, false, refusal);
  if (!s) return refusal;
  std::vector<AgentRecord> listed = store_->agentsOfSession(s->id, kMaxListedAgents);
  if (listed.empty() && storeFailed()) return storeUnavailable();
  Ordered agents = Ordered::array();
  for (const AgentRecord& a : listed) {
    Ordered agent = Ordered::object();
    agent["id"] = a.id;
    agent["joined_at"] = a.joinedAt;
    agent["last_seen_at"] = a.lastSeenAt;
    agent["user_agent"] = a.userAgent;  // the agent's own text: the page shows it as text only
    agent["revoked"] = a.revoked;
    agents.push_back(std::move(agent));
  }
  Ordered out = Ordered::object();
  out["agents"] = std::move(agents);
  return consoleAnswer(out);
}

Answer RelayService::consoleAudit(const Call& c, int64_t sessionId) {
  Answer refusal;
  std::optional<SessionRecord> s = authConsole(c, sessionId, false, refusal);
  if (!s) return refusal;
  Ordered entries = Ordered::array();
  for (const AuditEntry& e : auditTrail(s->id, queryNumber(c, "after", 0))) {
    Ordered entry = Ordered::object();
    entry["seq"] = e.seq;
    entry["at"] = e.at;
    entry["what"] = e.what;
    entry["address"] = e.address;
    entry["detail"] = e.detail;
    entries.push_back(std::move(entry));
  }
  Ordered out = Ordered::object();
  out["entries"] = std::move(entries);
  return consoleAnswer(out);
}

void RelayService::noteRequest(int64_t sessionId, const Request& request) {
  Ordered e = Ordered::object();
  e["kind"] = "op";
  e["id"] = request.id;
  bool cut = false;
  e["op"] = head(request.op, kShownBytes, cut);  // the agent's own word, of any length
  Ordered args = Ordered::array();
  size_t room = kShownBytes;
  for (const std::string& a : request.args) {
    bool cut = false;
    args.push_back(head(a, room, cut));
    room -= std::min(room, a.size());
    if (cut || room == 0) break;
  }
  e["args"] = std::move(args);
  if (!request.say.empty()) e["say"] = head(request.say, kShownBytes, cut);
  if (!request.stdinText.empty()) {
    e["stdin"] = head(request.stdinText, kShownBytes, cut);
    if (cut) e["stdin_cut"] = true;
  }
  store_->addEvent(sessionId, json::dump(e), options_.keepEvents);
  notify(sessionId, "event");
}

void RelayService::noteReply(int64_t sessionId, const Response& response) {
  if (startsWith(response.id, "c")) return;  // the console's own requests have empty replies
  Ordered e = Ordered::object();
  e["kind"] = "result";
  e["id"] = response.id;
  e["exit_code"] = response.exitCode;
  // A command's summary is its last lines, a file's its first: long output
  // keeps both ends.
  bool cut = false;
  e["output"] = head(response.output, kShownBytes / 2, cut);
  if (cut) e["output_tail"] = tail(response.output, kShownBytes / 2);
  e["lines"] = static_cast<int64_t>(std::count(response.output.begin(), response.output.end(), '\n'));
  e["numbered"] = numberedLines(response.output);
  store_->addEvent(sessionId, json::dump(e), options_.keepEvents);
  notify(sessionId, "event");
}

}  // namespace qel::relay
