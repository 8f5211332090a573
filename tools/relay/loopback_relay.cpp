#include "loopback_relay.h"

#include <fcntl.h>
#include <sys/socket.h>

#include "relay_connection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace qel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Enough workers that several held polls, replies and events never wait for one
// another; a test host rarely has more than a handful of calls in flight.
constexpr size_t kWorkers = 64;

// Lower-cases ASCII through unsigned char, so bytes above 127 never reach tolower as negative
// values; headers and member names are compared in this form.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// substr clamps to the text's length, so a prefix longer than the text simply fails to match.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string dumpJson(const OrderedJson& value) {
  // The replace handler substitutes invalid UTF-8 instead of throwing, so any body a test supplies
  // can be dumped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Parses a JSON object; nullopt for anything else.
std::optional<Json> parseObject(std::string_view text) {
  // With exceptions off, malformed JSON gives a discarded value rather than throwing.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A text member, matched exactly first and then without regard to case.
std::string textMember(const Json& object, std::string_view key) {
  // A matching member that is not a string yields an empty string; no other key is tried after an
  // exact hit.
  auto pick = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return pick(*exact);
  std::string want = lower(key);
  // If several keys differ only in case, the first in the object's iteration order wins.
  for (auto it = object.begin(); it != object.end(); ++it)
    if (lower(it.key()) == want) return pick(it.value());
  return "";
}

// Empty when the body is not a JSON object or lacks the member; reply ids and event kinds are read
// through this.
std::string bodyMember(std::string_view body, std::string_view key) {
  std::optional<Json> object = parseObject(body);
  return object ? textMember(*object, key) : "";
}

// What an endpoint decides; serve() either drops the connection or writes it into the response
// through apply().
struct Answer {
  int status = 200;
  std::string body;
  std::string contentType;  // guessed from the body when empty
  bool drop = false;        // close the connection without an answer
};

Answer text(int status, std::string body) { return Answer{status, std::move(body), "text/plain", false}; }
Answer json(int status, const OrderedJson& body) { return Answer{status, dumpJson(body), "application/json", false}; }

void apply(const Answer& answer, httplib::Response& res) {
  res.status = answer.status;
  // 204 and 304 carry no body, and an empty body needs no content type, so only the status is set.
  if (answer.status == 204 || answer.status == 304 || answer.body.empty()) return;
  std::string type = answer.contentType;
  if (type.empty()) {
    // The first non-blank character picks the type: " {\"a\":1}" becomes application/json, "ok"
    // text/plain, and an all-blank body text/plain.
    char first = answer.body.find_first_not_of(" \t\r\n") == std::string::npos
                     ? ' '
                     : answer.body[answer.body.find_first_not_of(" \t\r\n")];
    type = first == '{' || first == '[' ? "application/json" : "text/plain";
  }
  res.set_content(answer.body, type.c_str());
}

// One request waiting in pollQueue for a host's next poll; its status lets scriptPoll hand out
// answers other than 200.
struct PollItem {
  int status = 200;
  std::string body;
  std::string code;  // only a poll by this session takes it; "" for any
};

// Per-token state: the details sessions() reports plus the release mark that resume() moves
// forward.
struct Session {
  RelaySession info;
  size_t releasedBefore = 0;  // polls recorded before this call index answer 204
};

}  // namespace

// serve() stores header names lower-cased, so lowering the asked name makes the lookup
// case-insensitive; a missing header gives an empty string.
std::string RelayCall::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string RelayCall::token() const {
  std::string value = header("authorization");
  // 7 is the length of "Bearer "; any other scheme, including a lower-case "bearer", yields no
  // token.
  return startsWith(value, "Bearer ") ? value.substr(7) : "";
}

struct LoopbackRelay::Impl {
  RelayOptions options;

  // Serialises start and stop; taken before mu, never after it.
  std::mutex serverMu;
  // Null while the relay is down; listening() reports exactly this.
  std::unique_ptr<RelayServer> server;
  std::thread listener;  // "relay-listen": ends when stop() stops the server
  // Set when the accept loop returns, so stop() stops spinning even when the loop ended without
  // ever running.
  std::atomic<bool> listenReturned{false};
  // Atomic so port() and baseUrl() read it without a lock; it keeps the last bound port after a
  // stop, which setDown(false) binds again.
  std::atomic<int> port{0};

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable changed;  // any call, answer, reply, event, queue or stop
  bool stopping = false;  // held polls drop their connection
  std::vector<RelayCall> calls;
  std::map<std::string, Session> sessions;  // by token
  // Counter behind the credentials of unscripted registrations; scripted registrations leave it
  // unchanged.
  int registrations = 0;
  // Reported as owner when the call's x-qel-key names no account; empty leaves the owner member
  // out.
  std::string owner;
  std::map<std::string, std::string> accounts;  // key -> account
  bool joined = false;
  // Unset leaves agent_online out of resume and event answers.
  std::optional<bool> agentOnline;
  std::map<std::string, std::deque<Answer>> scripts;  // by route
  std::deque<PollItem> pollQueue;
  // How long a poll waits for a queued item before answering 204; setPollHold changes it for polls
  // that start afterwards.
  std::chrono::milliseconds pollHold;
  // Counts every GET of the poll route as it arrives, including those later answered 401 or 410.
  int polls = 0;
  std::vector<std::string> replies, events, feedbacks;
  std::map<std::string, size_t> replyById;  // the first reply of each id, as an index into replies
  std::optional<std::string> versionJson;
  std::map<std::string, std::string> assets;

  std::mutex observerMu;  // one observer call at a time; taken without mu
  std::function<void(const RelayCall&)> observer;

  // Trailing slashes are trimmed, so a basePath of "/relay/" matches "/relay/v1/..." in serve()
  // and gives no double slash in baseUrl(); "/" trims to nothing, serving at the root.
  explicit Impl(RelayOptions o) : options(std::move(o)), pollHold(options.pollHold) {
    while (!options.basePath.empty() && options.basePath.back() == '/') options.basePath.pop_back();
  }

  std::string baseUrl() const {
    return "http://127.0.0.1:" + std::to_string(port.load()) + options.basePath;
  }

  bool start(int wantPort);
  void stop();
  void serve(const httplib::Request& req, httplib::Response& res);
  Answer answer(const RelayCall& call, size_t index, int connection);

  // The endpoints; REQUIRES: mu held.
  Answer registerSession(const RelayCall& call);
  Answer resume(const RelayCall& call, size_t index);
  Answer poll(const RelayCall& call, size_t index, int connection, std::unique_lock<std::mutex>& lock);
  Answer stored(const RelayCall& call, std::vector<std::string>& into, Answer fallback);
  Answer event(const RelayCall& call);
  Answer close(const RelayCall& call);
  Answer whoami(const RelayCall& call);
  Answer join(const std::string& code);

  // Pops the oldest scripted answer for a route, so each scripted answer serves one call and an
  // emptied queue falls back to built-in behaviour.
  std::optional<Answer> takeScript(const std::string& route) {
    auto it = scripts.find(route);
    if (it == scripts.end() || it->second.empty()) return std::nullopt;
    Answer a = std::move(it->second.front());
    it->second.pop_front();
    return a;
  }
  // std::map keeps the returned pointer valid across later insertions, which poll() relies on
  // while it waits with mu released.
  Session* sessionOf(const RelayCall& call) {
    auto it = sessions.find(call.token());
    return it == sessions.end() ? nullptr : &it->second;
  }
  // A key registered through addAccount names the owner; any other key, or none, falls back to
  // owner.
  std::string ownerFor(const RelayCall& call) const {
    auto it = accounts.find(call.header("x-qel-key"));
    return it != accounts.end() ? it->second : owner;
  }
  // Re-adding an existing token replaces its details and reopens a closed session, but keeps its
  // releasedBefore.
  void addSession(std::string code, std::string token, std::string name = "", std::string kind = "") {
    Session& s = sessions[token];
    s.info = RelaySession{std::move(code), token, std::move(name), std::move(kind), false};
  }
};

// Builds a fresh server on every call, because stop() destroys the old one and setDown(false)
// starts again from here.
bool LoopbackRelay::Impl::start(int wantPort) {
  auto srv = std::make_unique<RelayServer>();
  // Each server gets kWorkers threads, so a held poll occupies one worker without stalling other
  // calls.
  srv->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  srv->set_tcp_nodelay(true);
  srv->set_read_timeout(2);  // a connection that never sends its call holds up stop() this long at most
  srv->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // A host started by the test must not inherit the listening socket, or the
    // port would stay open in it after we close ours.
    fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // Catch-all handlers send every call through serve(), so unknown routes are recorded before they
  // are answered 404.
  srv->Get(".*", handler);
  srv->Post(".*", handler);
  srv->Put(".*", handler);
  srv->Delete(".*", handler);
  srv->Patch(".*", handler);
  srv->Options(".*", handler);

  int bound = -1;
  // Port 0 asks for any free port; setDown(false) passes the earlier port to come back on the same
  // address.
  if (wantPort == 0) {
    bound = srv->bind_to_any_port("127.0.0.1");
  } else if (srv->bind_to_port("127.0.0.1", wantPort)) {
    bound = wantPort;
  }
  // On a failed bind the server is discarded, so listening() stays false and stop() does nothing.
  if (bound <= 0) return false;
  port = bound;
  listenReturned = false;
  server = std::move(srv);
  RelayServer* s = server.get();
  // The accept loop runs on its own thread so start() returns at once; listenReturned lets stop()
  // know the loop has ended.
  listener = std::thread([this, s] {
    s->listen_after_bind();
    listenReturned = true;
  });
  return true;
}

// Setting stopping first wakes held polls, which then drop their connections and free their
// workers; the server's stop waits for those workers, so without this it would sit out each hold.
void LoopbackRelay::Impl::stop() {
  if (!server) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  changed.notify_all();
  // httplib's stop() does nothing until its accept loop has started; that takes
  // microseconds after start() and the library offers no signal for it.
  while (!server->is_running() && !listenReturned) std::this_thread::yield();
  server->closeConnections();
  server->stop();
  listener.join();  // the accept loop ends, then every worker is joined
  server.reset();
  std::lock_guard<std::mutex> lock(mu);
  // Cleared only once every worker has finished, so a server started later serves polls normally.
  stopping = false;
}

void LoopbackRelay::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  RelayCall call;
  call.method = req.method;
  call.path = req.path;
  const std::string& base = options.basePath;
  // The route is the rest of the path after basePath, cut only at a segment boundary: with base
  // "/r", "/r/v1/host/next" routes as "/v1/host/next", while "/rx/v1/host/next" keeps an empty
  // route and ends as 404.
  if (startsWith(req.path, base) && (req.path.size() == base.size() || req.path[base.size()] == '/'))
    call.route = req.path.substr(base.size());
  // Names are lower-cased for RelayCall::header; if a header repeats, the value assigned last is
  // kept.
  for (const auto& [name, value] : req.headers) call.headers[lower(name)] = value;
  call.body = req.body;
  call.at = Clock::now();

  size_t index;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The index is the call's position in calls; poll() compares it with releasedBefore, so polls
    // recorded before a resume are released.
    index = calls.size();
    calls.push_back(call);
    if (call.route == "/v1/host/next" && call.method == "GET") ++polls;
  }
  changed.notify_all();
  {
    // The observer runs under observerMu but not mu, so it may call the relay's other methods;
    // calling setObserver from it would block on observerMu.
    std::lock_guard<std::mutex> lock(observerMu);
    if (observer) observer(call);
  }

  const int connection = RelayServer::currentConnection();
  Answer a = answer(call, index, connection);
  {
    std::lock_guard<std::mutex> lock(mu);
    // -1 marks a dropped connection, a value no HTTP status takes.
    calls[index].status = a.drop ? -1 : a.status;
  }
  changed.notify_all();
  if (a.drop) dropConnection(connection);
  else apply(a, res);
}

Answer LoopbackRelay::Impl::answer(const RelayCall& call, size_t index, int connection) {
  struct Endpoint {
    const char* route;
    const char* method;
    bool prefix;
  };
  // A prefix route needs at least one character after the prefix, so "/dl/" alone answers 404.
  static const Endpoint kEndpoints[] = {
      {"/v1/host/register", "POST", false}, {"/v1/host/resume", "POST", false},
      {"/v1/host/next", "GET", false},      {"/v1/host/reply", "POST", false},
      {"/v1/host/event", "POST", false},    {"/v1/host/feedback", "POST", false},
      {"/v1/host/close", "POST", false},    {"/v1/host/whoami", "GET", false},
      {"/healthz", "GET", false},           {"/version.json", "GET", false},
      {"/dl/", "GET", true},                {"/join/", "GET", true},
  };
  const std::string& route = call.route;
  const Endpoint* endpoint = nullptr;
  for (const Endpoint& e : kEndpoints) {
    if (e.prefix ? startsWith(route, e.route) && route.size() > std::string_view(e.route).size()
                 : route == e.route) {
      endpoint = &e;
      break;
    }
  }
  if (!endpoint) return text(404, "not found");
  // A known route with another method answers 405, for example POST on /v1/host/next.
  if (call.method != endpoint->method) return text(405, "method not allowed");

  // mu stays held for the rest of the call; only poll() releases it, through the lock it is given,
  // while it waits.
  std::unique_lock<std::mutex> lock(mu);
  if (route == "/v1/host/next") return poll(call, index, connection, lock);
  if (route == "/v1/host/register") return registerSession(call);
  if (route == "/v1/host/resume") return resume(call, index);
  if (route == "/v1/host/reply") {
    size_t before = replies.size();
    Answer a = stored(call, replies, text(200, ""));
    // emplace keeps the first stored reply of each id, and only stored replies are indexed; all
    // bodies lacking an id share one key.
    if (replies.size() > before) replyById.emplace(bodyMember(replies.back(), "id"), before);
    return a;
  }
  if (route == "/v1/host/event") return event(call);
  if (route == "/v1/host/feedback") return stored(call, feedbacks, json(200, OrderedJson::object()));
  if (route == "/v1/host/close") return close(call);

  // Routes from here on take a scripted answer before any built-in one, so a script replaces even
  // the account check of whoami.
  if (std::optional<Answer> scripted = takeScript(route)) return *scripted;
  if (route == "/v1/host/whoami") return whoami(call);
  if (route == "/healthz") return text(200, "ok");
  if (route == "/version.json") return versionJson ? Answer{200, *versionJson, "", false} : text(404, "no manifest");
  if (startsWith(route, "/dl/")) {
    auto it = assets.find(route.substr(4));
    if (it == assets.end()) return text(404, "no such asset");
    return Answer{200, it->second, "application/octet-stream", false};
  }
  // Only the join route remains; its code is the rest of the route after the six characters of
  // "/join/".
  return join(route.substr(6));
}

// A scripted 200 whose JSON carries a host_token also creates that session, so later calls with it
// work; other scripted answers create none.
Answer LoopbackRelay::Impl::registerSession(const RelayCall& call) {
  std::optional<Json> request = parseObject(call.body);
  std::string name = request ? textMember(*request, "name") : "";
  std::string kind = request ? textMember(*request, "kind") : "";
  if (std::optional<Answer> scripted = takeScript(call.route)) {
    std::optional<Json> given = scripted->status == 200 ? parseObject(scripted->body) : std::nullopt;
    if (given && !textMember(*given, "host_token").empty())
      addSession(textMember(*given, "code"), textMember(*given, "host_token"), name, kind);
    return *scripted;
  }
  // Unscripted registrations count from 1: the first gets code K1 and token tok-1.
  int n = ++registrations;
  std::string code = "K" + std::to_string(n);
  std::string token = "tok-" + std::to_string(n);
  addSession(code, token, name, kind);
  OrderedJson body;
  body["code"] = code;
  body["host_token"] = token;
  if (std::string who = ownerFor(call); !who.empty()) body["owner"] = who;
  body["web"] = baseUrl() + "/s/" + code;
  return json(200, body);
}

Answer LoopbackRelay::Impl::resume(const RelayCall& call, size_t index) {
  Session* session = sessionOf(call);
  // index is this resume's own call index, so every poll recorded earlier answers 204 at its next
  // check, even when a script then answers the resume.
  if (session) {
    // A host that resumes replaces any earlier process of this session, whose
    // polls may still be held here although nobody reads their answer.
    session->releasedBefore = index;
    changed.notify_all();
  }
  if (std::optional<Answer> scripted = takeScript(call.route)) return *scripted;
  // An unknown token answers 404 before a closed session answers 410.
  if (!session) return text(404, "unknown session");
  if (session->info.closed) return text(410, "session closed");
  OrderedJson body;
  body["joined"] = joined;
  if (agentOnline) body["agent_online"] = *agentOnline;
  if (std::string who = ownerFor(call); !who.empty()) body["owner"] = who;
  body["web"] = baseUrl() + "/s/" + session->info.code;
  return json(200, body);
}

// Waits up to pollHold on changed and rechecks in order on each wake: stop drops the connection, a
// closed session answers 410, a poll released by resume answers 204, then a queued item is handed
// out; at the deadline it answers 204.
Answer LoopbackRelay::Impl::poll(const RelayCall& call, size_t index, int connection,
                                 std::unique_lock<std::mutex>& lock) {
  Session* session = sessionOf(call);
  if (!session) return text(401, "unknown host token");
  const Clock::time_point deadline = Clock::now() + pollHold;
  for (;;) {
    if (stopping) return Answer{0, "", "", true};
    if (session->info.closed) return text(410, "session closed");
    if (index < session->releasedBefore) return Answer{204, "", "", false};
    // The first item in queue order whose code is empty or matches this session wins, so an item
    // aimed at another session does not block later ones.
    auto item = std::find_if(pollQueue.begin(), pollQueue.end(), [&](const PollItem& p) {
      return p.code.empty() || p.code == session->info.code;
    });
    if (item != pollQueue.end()) {
      // A host that died while its poll was held must not take the request
      // meant for the next one; its closed connection tells us.
      if (peerClosed(connection)) return Answer{0, "", "", true};
      Answer a{item->status, std::move(item->body), "", false};
      pollQueue.erase(item);
      changed.notify_all();
      return a;
    }
    // With a zero hold the queue is checked once and an empty one answers 204 at once.
    if (Clock::now() >= deadline) return Answer{204, "", "", false};
    // mu is released while waiting, so the loop rechecks everything after each wake, spurious or
    // not.
    changed.wait_until(lock, deadline);
  }
}

// The body is kept only for a known token, even when a script then answers; a script also answers
// an unknown token, which otherwise gets 401.
Answer LoopbackRelay::Impl::stored(const RelayCall& call, std::vector<std::string>& into, Answer fallback) {
  Session* session = sessionOf(call);
  if (session) {
    into.push_back(call.body);
    changed.notify_all();
  }
  if (std::optional<Answer> scripted = takeScript(call.route)) return *scripted;
  if (!session) return text(401, "unknown host token");
  return fallback;
}

Answer LoopbackRelay::Impl::event(const RelayCall& call) {
  Session* session = sessionOf(call);
  OrderedJson body;
  if (agentOnline) body["agent_online"] = *agentOnline;
  // The default answer echoes the session's code, empty when the token is unknown.
  body["code"] = session ? session->info.code : "";
  return stored(call, events, json(200, body));
}

// Here the script is taken first, so a scripted close needs no known token and closes no session.
Answer LoopbackRelay::Impl::close(const RelayCall& call) {
  if (std::optional<Answer> scripted = takeScript(call.route)) return *scripted;
  Session* session = sessionOf(call);
  if (!session) return text(401, "unknown host token");
  session->info.closed = true;
  changed.notify_all();  // held polls of this session answer 410
  return text(200, "");
}

Answer LoopbackRelay::Impl::whoami(const RelayCall& call) {
  auto it = accounts.find(call.header("x-qel-key"));
  // An empty key is refused even if an account was added under it.
  if (it == accounts.end() || call.header("x-qel-key").empty()) return text(401, "invalid account key");
  OrderedJson body;
  body["Account"] = it->second;
  return json(200, body);
}

// Any known code, of a closed session too, gets a small shell script; unknown codes get 404.
Answer LoopbackRelay::Impl::join(const std::string& code) {
  bool known = std::any_of(sessions.begin(), sessions.end(),
                           [&](const auto& s) { return s.second.info.code == code; });
  if (!known) return text(404, "no such session");
  return text(200, "#!/bin/sh\n# Joins session " + code + " of this loopback relay.\necho \"joined " + code + "\"\n");
}

LoopbackRelay::LoopbackRelay() : LoopbackRelay(RelayOptions{}) {}

// The result of start is not checked; a failed bind shows as listening() false and port() 0.
LoopbackRelay::LoopbackRelay(RelayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  std::lock_guard<std::mutex> lock(impl_->serverMu);
  impl_->start(impl_->options.port);
}

LoopbackRelay::~LoopbackRelay() { stop(); }

bool LoopbackRelay::listening() const {
  std::lock_guard<std::mutex> lock(impl_->serverMu);
  return impl_->server != nullptr;
}

int LoopbackRelay::port() const { return impl_->port; }
std::string LoopbackRelay::baseUrl() const { return impl_->baseUrl(); }

void LoopbackRelay::stop() {
  std::lock_guard<std::mutex> lock(impl_->serverMu);
  impl_->stop();
}

// Going down keeps sessions, queues and records. Coming back binds the last port again and returns
// false if that port is now taken; if the first bind failed, port is 0 and any free port is used.
bool LoopbackRelay::setDown(bool down) {
  std::lock_guard<std::mutex> lock(impl_->serverMu);
  if (down) {
    impl_->stop();
    return true;
  }
  if (impl_->server) return true;
  return impl_->start(impl_->port);
}

void LoopbackRelay::setOwner(std::string owner) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->owner = std::move(owner);
}

void LoopbackRelay::addAccount(std::string key, std::string account) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->accounts[std::move(key)] = std::move(account);
}

void LoopbackRelay::addSession(std::string code, std::string token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->addSession(std::move(code), std::move(token));
}

void LoopbackRelay::setJoined(bool joined) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->joined = joined;
}

void LoopbackRelay::setAgentOnline(std::optional<bool> online) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->agentOnline = online;
}

std::vector<RelaySession> LoopbackRelay::sessions() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  std::vector<RelaySession> out;
  for (const auto& [token, s] : impl_->sessions) out.push_back(s.info);
  // Sorts by length, then text, so K2 comes before K10.
  std::sort(out.begin(), out.end(), [](const RelaySession& a, const RelaySession& b) {
    return a.code.size() != b.code.size() ? a.code.size() < b.code.size() : a.code < b.code;
  });
  return out;
}

void LoopbackRelay::scriptRegister(int status, std::string body) {
  scriptAnswer("/v1/host/register", status, std::move(body));
}
void LoopbackRelay::scriptResume(int status, std::string body) {
  scriptAnswer("/v1/host/resume", status, std::move(body));
}
void LoopbackRelay::scriptEvent(int status, std::string body) {
  scriptAnswer("/v1/host/event", status, std::move(body));
}

void LoopbackRelay::scriptAnswer(std::string route, int status, std::string body) {
  // poll() never reads scripts, so scripting the poll route queues an item any session may take.
  if (route == "/v1/host/next") return scriptPoll(status, std::move(body));
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripts[std::move(route)].push_back(Answer{status, std::move(body), "", false});
}

void LoopbackRelay::enqueue(std::string requestBody, std::string code) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // An empty code lets any session's poll take the item; otherwise only a poll by the session
    // with that code does.
    impl_->pollQueue.push_back(PollItem{200, std::move(requestBody), std::move(code)});
  }
  impl_->changed.notify_all();
}

void LoopbackRelay::scriptPoll(int status, std::string body) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->pollQueue.push_back(PollItem{status, std::move(body), ""});
  }
  impl_->changed.notify_all();
}

void LoopbackRelay::setPollHold(std::chrono::milliseconds hold) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->pollHold = hold;
}

int LoopbackRelay::pollCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->polls;
}

size_t LoopbackRelay::queuedCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->pollQueue.size();
}

// Writes keys in the fixed order id, op, args, stdin, timeout, say, leaving out empty or zero
// values: ("1", "run", {}, "", 0, "") gives {"id":"1","op":"run"}.
std::string LoopbackRelay::requestJson(std::string id, std::string op, std::vector<std::string> args,
                                       std::string stdinText, int64_t timeout, std::string say) {
  OrderedJson body;
  body["id"] = std::move(id);
  body["op"] = std::move(op);
  if (!args.empty()) body["args"] = std::move(args);
  if (!stdinText.empty()) body["stdin"] = std::move(stdinText);
  if (timeout != 0) body["timeout"] = timeout;
  if (!say.empty()) body["say"] = std::move(say);
  return dumpJson(body);
}

std::vector<RelayCall> LoopbackRelay::calls() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->calls;
}

std::optional<RelayCall> LoopbackRelay::waitForCall(const std::function<bool(const RelayCall&)>& match,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  std::optional<RelayCall> found;
  // The predicate rescans every recorded call after each change, so calls made before the wait
  // began count too and the earliest match wins.
  impl_->changed.wait_for(lock, timeout, [&] {
    for (const RelayCall& c : impl_->calls)
      if (match(c)) return found = c, true;
    return false;
  });
  return found;
}

bool LoopbackRelay::waitForCalls(std::string_view route, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    // A call counts when either its route after basePath or its raw path equals the given text.
    size_t n = std::count_if(impl_->calls.begin(), impl_->calls.end(),
                             [&](const RelayCall& c) { return c.route == route || c.path == route; });
    return n >= count;
  });
}

std::vector<std::string> LoopbackRelay::replies() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->replies;
}

std::optional<std::string> LoopbackRelay::waitForReply(std::string_view id, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  std::optional<std::string> found;
  // Looks up replyById, so the first reply with this id is returned even when later ones share it.
  impl_->changed.wait_for(lock, timeout, [&] {
    auto it = impl_->replyById.find(std::string(id));
    if (it == impl_->replyById.end()) return false;
    found = impl_->replies[it->second];
    return true;
  });
  return found;
}

std::vector<std::string> LoopbackRelay::events() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->events;
}

std::optional<std::string> LoopbackRelay::waitForEvent(const std::function<bool(const std::string&)>& match,
                                                       std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  std::optional<std::string> found;
  impl_->changed.wait_for(lock, timeout, [&] {
    for (const std::string& e : impl_->events)
      if (match(e)) return found = e, true;
    return false;
  });
  return found;
}

std::optional<std::string> LoopbackRelay::waitForEventKind(std::string_view kind,
                                                           std::chrono::milliseconds timeout) const {
  // A body that is not a JSON object has no kind and never matches a non-empty one.
  return waitForEvent([&](const std::string& body) { return bodyMember(body, "kind") == kind; }, timeout);
}

std::vector<std::string> LoopbackRelay::feedbacks() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->feedbacks;
}

void LoopbackRelay::setVersionJson(std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->versionJson = std::move(body);
}

void LoopbackRelay::setAsset(std::string name, std::string bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->assets[std::move(name)] = std::move(bytes);
}

// Replaced under observerMu, so a new observer never runs while a call to the old one is still in
// progress.
void LoopbackRelay::setObserver(std::function<void(const RelayCall&)> observer) {
  std::lock_guard<std::mutex> lock(impl_->observerMu);
  impl_->observer = std::move(observer);
}

}  // namespace qel::testing
