// The relay's durable state behind one small interface: sessions with their
// hashed tokens and device binding, the agent's requests from queued to
// answered, the host's events, and the nonces already seen. SQLite serves it
// (sqlite_store.cpp); a shared server database is one more implementation.
//
// Every call is one transaction. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/status.h"

namespace qel::relay {

struct SessionRecord {
  int64_t id = 0;
  std::string code;           // pairing code, unique
  std::string hostTokenHash;  // hex SHA-256 of the host token
  std::string deviceId;       // empty for a session registered unsigned
  std::string deviceKey;      // Base64 public key the session is bound to
  std::string name, kind, group, hostInfo;
  std::string owner;          // account name; empty: anonymous
  bool joined = false;
  bool closed = false;
  int64_t createdAt = 0;  // seconds since 1970
};

struct StoredEvent {
  int64_t seq = 0;
  std::string body;  // compact JSON object
};

enum class ReplyOutcome { kStored, kUnknownRequest, kAlreadyAnswered };

// What became of one request, for the agent that waits for its reply.
struct ReplyState {
  bool known = false;               // the request exists in this session
  std::optional<std::string> body;  // its reply, now taken: it is delivered once
};

class Store {
 public:
  virtual ~Store() = default;

  // Fills `session.id`; the code and the token hash must be new.
  virtual Status createSession(SessionRecord& session) = 0;
  virtual std::optional<SessionRecord> sessionById(int64_t id) = 0;
  virtual std::optional<SessionRecord> sessionByHostToken(const std::string& tokenHash) = 0;
  virtual std::optional<SessionRecord> sessionByCode(const std::string& code) = 0;
  // Sessions not closed that are bound to this device key.
  virtual int64_t openSessionsOfDevice(const std::string& deviceKey) = 0;
  virtual Status markJoined(int64_t sessionId) = 0;
  // Closes the session and drops its unanswered requests; answered ones stay
  // until the agent takes them.
  virtual Status closeSession(int64_t sessionId) = 0;

  virtual Status addAgentToken(int64_t sessionId, const std::string& tokenHash) = 0;
  virtual std::optional<int64_t> sessionOfAgentToken(const std::string& tokenHash) = 0;

  // Requests: queued (in order) → sent to a poll → received by the host →
  // answered → delivered to the agent. A poll's answer may never arrive (its
  // host vanished meanwhile), so a sent request counts as received only when
  // the same host polls again; a new host process resuming first puts it back.
  virtual Status enqueueRequest(int64_t sessionId, const std::string& requestId, const std::string& body) = 0;
  virtual int64_t queuedRequests(int64_t sessionId) = 0;
  // The oldest queued request's body, now marked sent.
  virtual std::optional<std::string> takeNextRequest(int64_t sessionId) = 0;
  // The host polls again: what was sent to it has arrived.
  virtual void confirmSent(int64_t sessionId) = 0;
  // A new host process: what was sent and not confirmed goes back to the queue.
  virtual void requeueSent(int64_t sessionId) = 0;
  virtual ReplyOutcome storeReply(int64_t sessionId, const std::string& requestId, const std::string& body) = 0;
  virtual ReplyState takeReply(int64_t sessionId, const std::string& requestId) = 0;

  // Appends an event; only the newest `keep` events of a session are kept.
  virtual int64_t addEvent(int64_t sessionId, const std::string& body, int64_t keep) = 0;
  virtual std::vector<StoredEvent> eventsAfter(int64_t sessionId, int64_t after, int64_t limit) = 0;

  // False when the device has used this nonce before; otherwise remembers it.
  virtual bool rememberNonce(const std::string& deviceKey, const std::string& nonce, int64_t timestamp) = 0;
  // Forgets nonces whose timestamp is before `timestamp`.
  virtual void forgetNoncesBefore(int64_t timestamp) = 0;

  // The web console's sign-in. A session has at most one unspent sign-in
  // link (the hash of its secret): a new one replaces the last.
  virtual Status setConsoleLink(int64_t sessionId, const std::string& linkHash) = 0;
  // Spends the link: its session once, nullopt ever after (or when unknown).
  virtual std::optional<int64_t> takeConsoleLink(const std::string& linkHash) = 0;
  // Lets the browser signed in as `loginHash` (the hash of its cookie) open the session.
  virtual Status grantConsole(const std::string& loginHash, int64_t sessionId, int64_t now) = 0;
  // The sessions that login may open, oldest grant first; empty for an unknown login.
  virtual std::vector<int64_t> consoleSessions(const std::string& loginHash) = 0;
  // Gives the session a new pairing code; an error when another session has it.
  virtual Status setCode(int64_t sessionId, const std::string& code) = 0;
  // Forgets every agent token of the session; how many there were.
  virtual int64_t revokeAgentTokens(int64_t sessionId) = 0;
};

// The SQLite store in `path` (created 0600, WAL journal).
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path);

}  // namespace qel::relay
