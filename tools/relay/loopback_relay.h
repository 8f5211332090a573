// A loopback relay for tests and local demos: a real HTTP server on 127.0.0.1
// that speaks the relay side of every host endpoint under a base path
// ("/ack/qel" unless told otherwise), records every call, and lets a test
// script what it answers.
//
// How a test uses it:
//   qel::testing::LoopbackRelay relay;                  // listening on a free port
//   ... start qel-host with -relay relay.baseUrl() ...
//   relay.waitForCalls("/v1/host/next", 1, 10s);        // the host is polling
//   relay.enqueue(LoopbackRelay::requestJson("r1", "read", {"a.txt"}));
//   std::optional<std::string> reply = relay.waitForReply("r1", 10s);
//
// Default behaviour: register answers 200 {"code":"K<n>","host_token":"tok-<n>",
// ["owner"],"web"}; resume with a known token answers 200 {"joined":false} (see
// setJoined/setAgentOnline), an unknown token 404, a closed one 410. Calls that
// carry a token (next, reply, event, feedback, close) answer 401 for a token the
// relay does not know; replies, events and feedback are stored only then.
// The poll answers the next queued item (a request or a scripted status) or, when
// none comes within the hold time, 204; after close it answers 410. A held poll
// whose caller has gone (a killed host) never takes an item, and a resume sends
// the held polls of that session's earlier process away with 204.
// Each connection carries one call (no keep-alive), so stopping never waits.
//
// Every script* call queues ONE answer, used by the next call of that endpoint
// (first in, first out); with the queue empty the default behaviour applies.
// Scripted poll answers share one queue with enqueued requests, in order.
//
// Routes are the paths after the base, such as "/v1/host/next" or "/healthz".
// Thread-safe: every member may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

// One call as the relay received it.
struct RelayCall {
  std::string method;                          // "GET", "POST", ...
  std::string path;                            // as sent: "/ack/qel/v1/host/next"
  std::string route;                           // after the base: "/v1/host/next"; "" outside it
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::chrono::steady_clock::time_point at;    // arrival
  int status = 0;                              // answer; 0 while held, -1 when the connection was dropped

  // A header's value by name in any case; "" when absent.
  std::string header(std::string_view name) const;
  // The bearer token of "Authorization: Bearer <token>"; "" when absent.
  std::string token() const;
};

// A session the relay knows, from a registration or addSession.
struct RelaySession {
  std::string code;
  std::string token;
  std::string name;  // "name" and "kind" of the registration body, when it had them
  std::string kind;
  bool closed = false;
};

struct RelayOptions {
  std::string basePath = "/ack/qel";
  int port = 0;                                      // 0: any free port
  std::chrono::milliseconds pollHold{3000};          // how long an empty poll is held
};

class LoopbackRelay {
 public:
  LoopbackRelay();  // Listens at once; check listening() when it matters.
  explicit LoopbackRelay(RelayOptions options);
  ~LoopbackRelay();  // stop()
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  bool listening() const;
  int port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:<port>/ack/qel"

  // Stops serving: held polls lose their connection, the port is closed and new
  // connections are refused. Recorded calls and the state stay readable.
  void stop();

  // An outage: while down the port is closed (connections are refused) and held
  // polls lose their connection, which the host sees as a transport error.
  // Coming back listens again on the same port with all state kept; false when
  // that port cannot be bound again.
  bool setDown(bool down);

  // --- Sessions and accounts
  // Owner in register and resume answers when the call's X-QEL-Key is not an
  // account key (default ""; an empty owner is left out).
  void setOwner(std::string owner);
  // An account key: whoami answers {"Account":account} for it, and register and
  // resume with that X-QEL-Key answer that owner.
  void addAccount(std::string key, std::string account);
  // A session known before the host starts (to resume a saved session file).
  void addSession(std::string code, std::string token);
  // Resume answers: "joined" (default false) and "agent_online" (default absent);
  // agent_online also goes into the default event answer.
  void setJoined(bool joined);
  void setAgentOnline(std::optional<bool> online);
  std::vector<RelaySession> sessions() const;

  // --- Scripted answers (one-shot, in order)
  // A scripted 200 whose JSON body has "host_token" makes that token known.
  void scriptRegister(int status, std::string body);
  void scriptResume(int status, std::string body);
  void scriptEvent(int status, std::string body);  // events are still stored
  // Any other route except "/v1/host/next": "/v1/host/feedback", "/healthz", ...
  void scriptAnswer(std::string route, int status, std::string body);

  // --- The poll
  // Queues a request body (any text, JSON or not) for the next poll; with
  // `code` set, only a poll by that session takes it.
  void enqueue(std::string requestBody, std::string code = "");
  // Queues a poll answer such as 204, 401, 409 with a text, 410 or 503.
  void scriptPoll(int status, std::string body = "");
  void setPollHold(std::chrono::milliseconds hold);
  int pollCount() const;
  size_t queuedCount() const;  // requests and scripted poll answers not yet taken
  // A Request body: {"id","op"[,"args"][,"stdin"][,"timeout"][,"say"]}, empty ones left out.
  static std::string requestJson(std::string id, std::string op, std::vector<std::string> args = {},
                                 std::string stdinText = "", int64_t timeout = 0, std::string say = "");

  // --- What the host sent
  std::vector<RelayCall> calls() const;
  // The first call so far or to come that matches; nullopt after the timeout.
  std::optional<RelayCall> waitForCall(const std::function<bool(const RelayCall&)>& match,
                                       std::chrono::milliseconds timeout) const;
  // Whether at least `count` calls of `route` (or of that full path) arrived in time.
  bool waitForCalls(std::string_view route, size_t count, std::chrono::milliseconds timeout) const;

  std::vector<std::string> replies() const;  // reply bodies in arrival order
  // The first reply whose "id" is `id`.
  std::optional<std::string> waitForReply(std::string_view id, std::chrono::milliseconds timeout) const;
  std::vector<std::string> events() const;  // event bodies in arrival order
  std::optional<std::string> waitForEvent(const std::function<bool(const std::string& body)>& match,
                                          std::chrono::milliseconds timeout) const;
  // The first event whose "kind" is `kind`.
  std::optional<std::string> waitForEventKind(std::string_view kind, std::chrono::milliseconds timeout) const;
  std::vector<std::string> feedbacks() const;

  // --- Other endpoints
  void setVersionJson(std::string body);  // /version.json: 404 until set
  void setAsset(std::string name, std::string bytes);  // /dl/<name>: 404 until set

  // Called for every call as it arrives (before it is answered), one at a time.
  void setObserver(std::function<void(const RelayCall&)> observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::testing
