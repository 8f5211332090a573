// The relay's durable state behind one small interface: sessions with their
// hashed tokens and device binding, the agent's requests from queued to
// answered, the host's events, each session's audit trail, and the nonces
// already seen. SQLite serves one relay process (sqlite_store.cpp); PostgreSQL
// serves several relay processes on several machines at once (postgres_store.cpp).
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
  int64_t createdAt = 0;   // seconds since 1970
  int64_t lastSeenAt = 0;  // the host's last registration, resume or poll (kept to about ten minutes)
  int64_t closedAt = 0;    // 0 while open, and for a moment after closeSession
};

struct StoredEvent {
  int64_t seq = 0;
  std::string body;  // compact JSON object
};

// One entry of a session's audit trail (audit.h): who did what, from where.
struct AuditEntry {
  int64_t seq = 0;  // its place in the store, rising; set by the store
  int64_t at = 0;   // seconds since 1970
  std::string what;     // one of the kinds in audit.h
  std::string address;  // the caller's address; empty when none (an expiry)
  std::string detail;   // short, never a secret; may hold text of the agent's
};

// When each side of a session was last seen by any relay process, in seconds
// since 1970 (0: never); a poll held anywhere counts as seen now.
struct Presence {
  int64_t hostSeen = 0;
  int64_t agentSeen = 0;
};

// One join of a session: the agent token it gave out, as the web console lists
// it. The id is random, never the token nor anything made from it.
struct AgentRecord {
  std::string id;
  int64_t sessionId = 0;
  int64_t joinedAt = 0;    // seconds since 1970; 0: joined before the relay kept it
  int64_t lastSeenAt = 0;  // its last call (kept to about a minute); 0: not seen since
  std::string userAgent;   // as the agent sent it, clipped; the agent's own text
  bool revoked = false;
};

enum class AgentRevoke { kRevoked, kAlreadyRevoked, kUnknownAgent };

enum class ReplyOutcome { kStored, kUnknownRequest, kAlreadyAnswered };

// What became of one request, for the agent that waits for its reply.
struct ReplyState {
  bool known = false;               // the request exists in this session and its reply is not gone
  std::optional<std::string> body;  // its reply, once answered
  int64_t deliveredAt = 0;          // when it was first fetched or last acknowledged before this call; 0: never
};

enum class AckOutcome { kAcknowledged, kNotAnswered, kUnknownRequest };

// A browser signed in to the web console with an account key: it opens every
// session of `owner` until `expiresAt` (seconds since 1970).
struct ConsoleOwner {
  std::string owner;
  int64_t expiresAt = 0;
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
  // for the agent to fetch, as long as they are kept.
  virtual Status closeSession(int64_t sessionId) = 0;

  // Stores a join: the hash of its token with `agent` (its id, session, join
  // time and User-Agent). A revoked token no longer names its session or agent.
  virtual Status addAgentToken(const std::string& tokenHash, const AgentRecord& agent) = 0;
  virtual std::optional<int64_t> sessionOfAgentToken(const std::string& tokenHash) = 0;
  virtual std::optional<AgentRecord> agentOfToken(const std::string& tokenHash) = 0;
  // The agent made a call at `at` (lastSeenAt).
  virtual Status touchAgent(const std::string& agentId, int64_t at) = 0;
  // The session's joins, newest first, at most `limit`, revoked ones too.
  virtual std::vector<AgentRecord> agentsOfSession(int64_t sessionId, int64_t limit) = 0;
  // Stops one agent's token; an agent of another session is unknown here.
  virtual AgentRevoke revokeAgent(int64_t sessionId, const std::string& agentId) = 0;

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

  // The audit trail. Appends an entry (its `seq` is ignored) to the session's
  // trail. Its rows belong to the session row and go when it is deleted (in
  // SQLite by ON DELETE CASCADE; a store without cascades deletes the trail
  // in the same transaction as the session).
  virtual Status addAuditEntry(int64_t sessionId, const AuditEntry& entry) = 0;
  // The session's entries with seq > `after`, oldest first, at most `limit`.
  virtual std::vector<AuditEntry> auditEntriesAfter(int64_t sessionId, int64_t after, int64_t limit) = 0;

  // False when the device has used this nonce before; otherwise remembers it.
  virtual bool rememberNonce(const std::string& deviceKey, const std::string& nonce, int64_t timestamp) = 0;
  // Forgets nonces whose timestamp is before `timestamp`.
  virtual void forgetNoncesBefore(int64_t timestamp) = 0;

  // Expiry: sessions whose host stays away end, and ended ones go after a grace.
  // Sessions not closed, of every device.
  virtual int64_t openSessions() = 0;
  // The session's host was seen at `at` (lastSeenAt).
  virtual Status touchSession(int64_t sessionId, int64_t at) = 0;
  // Closes, as closeSession does, at most `limit` open sessions whose host was
  // last seen before `before`, closed at `at`; gives their ids.
  virtual std::vector<int64_t> closeIdleSessions(int64_t before, int64_t at, int64_t limit) = 0;
  // Gives a closed session without a close time the time `at` (closeSession
  // leaves it to this call), then removes at most `limit` sessions closed
  // before `before` with their agent tokens, requests and events; gives their ids.
  virtual std::vector<int64_t> removeClosedSessions(int64_t before, int64_t at, int64_t limit) = 0;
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
  // Revokes every agent token of the session; how many were not revoked yet.
  virtual int64_t revokeAgentTokens(int64_t sessionId) = 0;

  // The web console's account sign-in. The login (the hash of its cookie)
  // opens every session of the owner while the grant lasts; one grant a login.
  virtual Status grantConsoleOwner(const std::string& loginHash, const ConsoleOwner& grant) = 0;
  // The login's account grant while it lasts (`now` before its expiry).
  virtual std::optional<ConsoleOwner> consoleOwner(const std::string& loginHash, int64_t now) = 0;
  // Sign-out: the login opens nothing any more, neither sessions nor an account.
  virtual Status endConsoleLogin(const std::string& loginHash) = 0;
  // Forgets the account grants that expired before `now`.
  virtual void forgetConsoleOwnersBefore(int64_t now) = 0;
  // The owner's sessions not closed, newest first, at most `limit`.
  virtual std::vector<SessionRecord> sessionsOfOwner(const std::string& owner, int64_t limit) = 0;
  // Takes back a request its host has not been sent yet; false when it was
  // sent already, or is unknown.
  virtual bool withdrawRequest(int64_t sessionId, const std::string& requestId) = 0;

  // The last call on this thread failed (the database was unreachable or
  // refused it): a lookup's "not found" then means "not known", and the
  // caller answers "try again" rather than "no such thing".
  virtual bool lastCallFailed() const { return false; }

  // Several relay processes on one database. The defaults serve a store of
  // one process, whose service keeps these facts in its own memory.
  virtual bool shared() const { return false; }
  // The session's one held poll across processes: `claimPoll` takes it from
  // whichever poll holds it (a newer poll takes over); `releasePoll` gives it back (the
  // host was seen at `now`); `dropPoll` takes it from whichever poll holds it
  // (a new host process resumed the session).
  virtual bool claimPoll(int64_t /*sessionId*/, int64_t /*pollId*/, int64_t /*now*/) { return true; }
  virtual void releasePoll(int64_t /*sessionId*/, int64_t /*pollId*/, int64_t /*now*/) {}
  virtual void dropPoll(int64_t /*sessionId*/) {}
  // takeNextRequest for a poll that still holds the session; `lost` says
  // whether it no longer does, and why: a newer poll took over, or a resume dropped it.
  enum class PollLoss { kNone, kTakenOver, kDropped };
  virtual std::optional<std::string> takeNextRequestFor(int64_t sessionId, int64_t /*pollId*/,
                                                        const std::string& poller, PollLoss& lost) {
    lost = PollLoss::kNone;
    return takeNextRequest(sessionId, poller);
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
// The SQLite store in `path` for reading only, beside a relay that may be
// running on it: creates nothing (kNotFound when the file is missing) and
// waits for the relay's commits rather than failing. Writes fail.
Result<std::unique_ptr<Store>> openSqliteStoreForReading(const std::string& path);

// The PostgreSQL store at `url` (postgresql://user[:password]@host[:port]/db;
// the password may also come from PGPASSFILE), with `connections` pooled
// connections beside one that listens for other processes' changes. Creates
// or migrates the schema. Error texts never show the password.
Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, int connections = 4);

}  // namespace qel::relay
