// The relay's durable state behind one small interface: sessions with their
// hashed tokens and device binding, the agent's requests from queued to
// answered, the host's events, and the nonces already seen. SQLite serves one
// relay process (sqlite_store.cpp); PostgreSQL serves several relay processes
// on several machines at once (postgres_store.cpp).
//
// Every call is one transaction. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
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

// When each side of a session was last seen by any relay process, in seconds
// since 1970 (0: never); a poll held anywhere counts as seen now.
struct Presence {
  int64_t hostSeen = 0;
  int64_t agentSeen = 0;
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

  // The last call on this thread failed (the database was unreachable or
  // refused it): a lookup's "not found" then means "not known", and the
  // caller answers "try again" rather than "no such thing".
  virtual bool lastCallFailed() const { return false; }

  // Several relay processes on one database. The defaults serve a store of
  // one process, whose service keeps these facts in its own memory.
  virtual bool shared() const { return false; }
  // The session's one held poll across processes: `claimPoll` takes it unless
  // a poll of a live relay process holds it; `releasePoll` gives it back (the
  // host was seen at `now`); `dropPoll` takes it from whichever poll holds it
  // (a new host process resumed the session).
  virtual bool claimPoll(int64_t /*sessionId*/, int64_t /*pollId*/, int64_t /*now*/) { return true; }
  virtual void releasePoll(int64_t /*sessionId*/, int64_t /*pollId*/, int64_t /*now*/) {}
  virtual void dropPoll(int64_t /*sessionId*/) {}
  // takeNextRequest for a poll that still holds the session; `pollLost` when it no longer does.
  virtual std::optional<std::string> takeNextRequestFor(int64_t sessionId, int64_t /*pollId*/, bool& pollLost) {
    pollLost = false;
    return takeNextRequest(sessionId);
  }
  virtual void noteAgentSeen(int64_t /*sessionId*/, int64_t /*now*/) {}
  virtual Presence presence(int64_t /*sessionId*/, int64_t /*now*/) { return {}; }
  // Changes made by one process, heard by the others: `publish` announces a
  // change of a session ("request", "event", "reply:<id>", or empty for the
  // session itself); `subscribe` calls `onChange` for every change another
  // process announces, on a thread of the store's own, and after the store
  // lost its way to the database for a while with sessionId 0 (look at
  // everything again). An empty function stops listening and waits for the
  // thread.
  using ChangeFn = std::function<void(int64_t sessionId, const std::string& topic)>;
  virtual void publish(int64_t /*sessionId*/, const std::string& /*topic*/) {}
  virtual void subscribe(ChangeFn /*onChange*/) {}
};

// The SQLite store in `path` (created 0600, WAL journal).
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path);

// The PostgreSQL store at `url` (postgresql://user[:password]@host[:port]/db;
// the password may also come from PGPASSFILE), with `connections` pooled
// connections beside one that listens for other processes' changes. Creates
// or migrates the schema. Error texts never show the password.
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, int connections = 4);

}  // namespace qel::relay
