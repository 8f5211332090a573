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
  bool known = false;               // the request exists in this session and its reply is not gone
  std::optional<std::string> body;  // its reply, once answered
  int64_t deliveredAt = 0;          // when it was first fetched or last acknowledged before this call; 0: never
};

enum class AckOutcome { kAcknowledged, kNotAnswered, kUnknownRequest };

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
  // for the agent to fetch, as long as they are kept.
  virtual Status closeSession(int64_t sessionId) = 0;

  virtual Status addAgentToken(int64_t sessionId, const std::string& tokenHash) = 0;
  virtual std::optional<int64_t> sessionOfAgentToken(const std::string& tokenHash) = 0;

  // Requests: queued (in order) → sent to a poll → received by the host →
  // answered → delivered to the agent. A poll's answer may never arrive (its
  // connection died, its host vanished), so a sent request counts as received
  // only once the host says so: its next poll names what it has (settleSent),
  // or, for a host that names nothing, merely polls again (confirmSent). A new
  // host process resuming first puts it back.
  virtual Status enqueueRequest(int64_t sessionId, const std::string& requestId, const std::string& body) = 0;
  virtual int64_t queuedRequests(int64_t sessionId) = 0;
  // The oldest queued request's body, now marked sent to `poller` (the host
  // process's id from its poll; empty when it gave none).
  virtual std::optional<std::string> takeNextRequest(int64_t sessionId, const std::string& poller) = 0;
  // The host polls again: what was sent to it has arrived.
  virtual void confirmSent(int64_t sessionId) = 0;
  // A poll of `poller` names the requests its host has: those of them still
  // sent count as received; the other requests sent to `poller` (or to no
  // named poller) never arrived and go back to the head of the queue. Requests
  // sent to another poller stay as they are: that host settles them itself.
  virtual void settleSent(int64_t sessionId, const std::string& poller, const std::vector<std::string>& received) = 0;
  // A new host process: what was sent and not confirmed goes back to the queue.
  virtual void requeueSent(int64_t sessionId) = 0;
  virtual ReplyOutcome storeReply(int64_t sessionId, const std::string& requestId, const std::string& body) = 0;
  // The reply to one request; it stays there for later fetches. The first
  // fetch of an answered request notes `now` as its delivery.
  virtual ReplyState readReply(int64_t sessionId, const std::string& requestId, int64_t now) = 0;
  // The agent has the reply: its delivery is noted again at `now`.
  virtual AckOutcome ackReply(int64_t sessionId, const std::string& requestId, int64_t now) = 0;
  // Drops the replies whose delivery was noted before `before`; their
  // requests stay known as delivered (a late second reply is still 409).
  virtual void forgetRepliesDeliveredBefore(int64_t before) = 0;

  // Appends an event; only the newest `keep` events of a session are kept.
  virtual int64_t addEvent(int64_t sessionId, const std::string& body, int64_t keep) = 0;
  virtual std::vector<StoredEvent> eventsAfter(int64_t sessionId, int64_t after, int64_t limit) = 0;

  // False when the device has used this nonce before; otherwise remembers it.
  virtual bool rememberNonce(const std::string& deviceKey, const std::string& nonce, int64_t timestamp) = 0;
  // Forgets nonces whose timestamp is before `timestamp`.
  virtual void forgetNoncesBefore(int64_t timestamp) = 0;
};

// The SQLite store in `path` (created 0600, WAL journal).
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path);

}  // namespace qel::relay
