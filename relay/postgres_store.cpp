// The relay's store on PostgreSQL, shared by any number of relay processes.
// Every statement is in kMigrations or next to the one call that runs it, and
// runs through run() (one statement) or transaction() (several): adding a call
// is adding its SQL and a few lines.
#include <random>
#include <sstream>

#include "pg_connection.h"
#include "pg_listener.h"
#include "proto/rand_hex.h"
#include "store.h"

namespace qel::relay {
namespace {

// The schema, one step per version; a database at version N runs the steps
// after N, in one transaction, and records the new version. Steps are never
// edited once released: a change is a new step.
const std::vector<std::string> kMigrations = {
    R"sql(
CREATE TABLE sessions (
  id BIGSERIAL PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  host_token_hash TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL,
  device_key TEXT NOT NULL,
  name TEXT NOT NULL, kind TEXT NOT NULL, grp TEXT NOT NULL, host_info TEXT NOT NULL,
  owner TEXT NOT NULL,
  joined BOOLEAN NOT NULL DEFAULT false,
  closed BOOLEAN NOT NULL DEFAULT false,
  created_at BIGINT NOT NULL);
CREATE INDEX sessions_device ON sessions(device_key) WHERE NOT closed;
CREATE TABLE agent_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id BIGINT NOT NULL);
CREATE TABLE requests (
  seq BIGSERIAL PRIMARY KEY,
  session_id BIGINT NOT NULL,
  request_id TEXT NOT NULL,
  state SMALLINT NOT NULL,
  body TEXT NOT NULL,
  reply TEXT,
  UNIQUE(session_id, request_id));
CREATE INDEX requests_queue ON requests(session_id, state, seq);
CREATE TABLE events (
  session_id BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY(session_id, seq));
CREATE TABLE nonces (
  device_key TEXT NOT NULL,
  nonce TEXT NOT NULL,
  ts BIGINT NOT NULL,
  PRIMARY KEY(device_key, nonce));
CREATE INDEX nonces_ts ON nonces(ts);
-- What the relay processes share about a session beside its rows: the one
-- held poll (poll_id 0: none) and the process holding it (its connections'
-- application_name), and when each side was last seen.
CREATE TABLE presence (
  session_id BIGINT PRIMARY KEY,
  poll_id BIGINT NOT NULL DEFAULT 0,
  poll_owner TEXT NOT NULL DEFAULT '',
  host_seen BIGINT NOT NULL DEFAULT 0,
  agent_seen BIGINT NOT NULL DEFAULT 0);
)sql",
    // 2: expiry (when the host was last seen, when the session closed; the
    // sessions already there count as seen now), delivery (which host process
    // a request went to, when its reply was first delivered), the audit
    // trail, and the web console's sign-in links and grants.
    R"sql(
ALTER TABLE sessions ADD COLUMN last_seen_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN closed_at BIGINT NOT NULL DEFAULT 0;
UPDATE sessions SET last_seen_at = EXTRACT(EPOCH FROM now())::BIGINT;
CREATE INDEX sessions_seen ON sessions(last_seen_at) WHERE NOT closed;
CREATE INDEX sessions_closed_at ON sessions(closed_at) WHERE closed;
CREATE INDEX agent_tokens_session ON agent_tokens(session_id);
ALTER TABLE requests ADD COLUMN sent_to TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN delivered_at BIGINT;
CREATE INDEX requests_delivered ON requests(delivered_at) WHERE state = 3;
CREATE TABLE audit (
  seq BIGSERIAL PRIMARY KEY,
  session_id BIGINT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  at BIGINT NOT NULL,
  what TEXT NOT NULL,
  address TEXT NOT NULL,
  detail TEXT NOT NULL);
CREATE INDEX audit_session ON audit(session_id, seq);
CREATE TABLE console_links (
  session_id BIGINT PRIMARY KEY,
  link_hash TEXT NOT NULL UNIQUE);
CREATE TABLE console_grants (
  login_hash TEXT NOT NULL,
  session_id BIGINT NOT NULL,
  granted_at BIGINT NOT NULL,
  PRIMARY KEY(login_hash, session_id));
CREATE INDEX console_grants_session ON console_grants(session_id);
)sql",
    // 3: the web console signed in with an account key (a login opens its
    // owner's sessions until the grant expires), and an owner's sessions found at once.
    R"sql(
CREATE TABLE console_owner_grants (
  login_hash TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  expires_at BIGINT NOT NULL);
CREATE INDEX console_owner_grants_expiry ON console_owner_grants(expires_at);
CREATE INDEX sessions_owner ON sessions(owner) WHERE NOT closed;
)sql",
    // 4: each join is an agent the web console lists and may revoke alone: an
    // id of its own, when it joined and was last seen, its User-Agent, and
    // whether it is revoked (its row stays, listed). Tokens already there get
    // a random id; when they joined and were seen is not known (0).
    R"sql(
ALTER TABLE agent_tokens ADD COLUMN agent_id TEXT NOT NULL DEFAULT '';
ALTER TABLE agent_tokens ADD COLUMN joined_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE agent_tokens ADD COLUMN last_seen_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE agent_tokens ADD COLUMN user_agent TEXT NOT NULL DEFAULT '';
ALTER TABLE agent_tokens ADD COLUMN revoked BOOLEAN NOT NULL DEFAULT false;
ALTER TABLE agent_tokens ADD COLUMN seq BIGSERIAL;
UPDATE agent_tokens SET agent_id = substr(md5(random()::text || clock_timestamp()::text), 1, 16);
CREATE UNIQUE INDEX agent_tokens_agent ON agent_tokens(agent_id);
)sql",
};

// Any relay process's schema work waits for the others' (one key for all).
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7143005)";
constexpr const char* kChannel = "qel_changes";

// A request's life in the requests table, as in the SQLite store.
enum State { kQueued = 0, kSent = 1, kReceived = 2, kAnswered = 3, kDelivered = 4 };

// presence.poll_id after a resume sent the held poll away (0: none held,
// released by its poll; a poll's own ids are positive).
constexpr int64_t kDroppedPoll = -1;

// Seconds past which a held poll has ended, answered or cut off by the host's
// own 40-second limit; a live host has claimed a newer one by then.
constexpr int64_t kLongestPoll = 60;

using Params = std::vector<std::optional<std::string>>;

// Whether the last call of this thread failed; see Store::lastCallFailed.
thread_local bool lastFailed = false;
std::string num(int64_t v) { return std::to_string(v); }

constexpr const char* kSessionColumns =
    "SELECT id, code, host_token_hash, device_id, device_key, name, kind, grp, host_info, owner, joined, closed, "
    "created_at, last_seen_at, closed_at FROM sessions ";

SessionRecord readSession(const PgRows& r, int row = 0) {
  SessionRecord s;
  s.id = r.integer(row, 0);
  s.code = r.text(row, 1);
  s.hostTokenHash = r.text(row, 2);
  s.deviceId = r.text(row, 3);
  s.deviceKey = r.text(row, 4);
  s.name = r.text(row, 5);
  s.kind = r.text(row, 6);
  s.group = r.text(row, 7);
  s.hostInfo = r.text(row, 8);
  s.owner = r.text(row, 9);
  s.joined = r.integer(row, 10) != 0;
  s.closed = r.integer(row, 11) != 0;
  s.createdAt = r.integer(row, 12);
  s.lastSeenAt = r.integer(row, 13);
  s.closedAt = r.integer(row, 14);
  return s;
}

constexpr const char* kAgentColumns =
    "SELECT agent_id, session_id, joined_at, last_seen_at, user_agent, revoked FROM agent_tokens ";

AgentRecord readAgent(const PgRows& r, int row) {
  AgentRecord a;
  a.id = r.text(row, 0);
  a.sessionId = r.integer(row, 1);
  a.joinedAt = r.integer(row, 2);
  a.lastSeenAt = r.integer(row, 3);
  a.userAgent = r.text(row, 4);
  a.revoked = r.integer(row, 5) != 0;
  return a;
}

Status migrate(PgConnection& c) {
  if (Status s = c.exec("BEGIN"); !s.ok()) return s;
  Status s = c.exec(kSchemaLock);
  if (s.ok()) s = c.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  Result<PgRows> current = s.ok() ? c.run("SELECT COALESCE(MAX(version), 0) FROM schema_version") : s;
  if (!current.ok()) s = current.status();
  int64_t version = current.ok() ? current->integer(0, 0) : 0;
  if (s.ok() && version > static_cast<int64_t>(kMigrations.size()))
    s = Status(Code::kUnavailable, "the database's schema is version " + num(version) +
                                       ", newer than this relay knows (" + num(kMigrations.size()) +
                                       "): run the newer qel-relayd");
  for (size_t i = static_cast<size_t>(version); s.ok() && i < kMigrations.size(); ++i) s = c.exec(kMigrations[i]);
  if (s.ok() && version < static_cast<int64_t>(kMigrations.size())) {
    s = c.exec("DELETE FROM schema_version");
    if (s.ok()) s = c.run("INSERT INTO schema_version (version) VALUES ($1)", {num(kMigrations.size())}).status();
  }
  if (s.ok()) return c.exec("COMMIT");
  (void)c.exec("ROLLBACK");
  return s;
}

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string url, std::string processName, std::unique_ptr<PgPool> pool)
      : url_(std::move(url)), processName_(std::move(processName)), pool_(std::move(pool)) {}
  ~PostgresStore() override { subscribe({}); }

  Status createSession(SessionRecord& r) override {
    Result<PgRows> rows = run(
        "INSERT INTO sessions (code, host_token_hash, device_id, device_key, name, kind, grp, host_info, owner, "
        "created_at, last_seen_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $10) RETURNING id",
        {r.code, r.hostTokenHash, r.deviceId, r.deviceKey, r.name, r.kind, r.group, r.hostInfo, r.owner,
         num(r.createdAt)});
    if (!rows.ok()) return rows.status();
    r.id = rows->integer(0, 0);
    return Status::Ok();
  }

  std::optional<SessionRecord> sessionById(int64_t id) override {
    return oneSession(std::string(kSessionColumns) + "WHERE id = $1", num(id));
  }
  std::optional<SessionRecord> sessionByHostToken(const std::string& hash) override {
    return oneSession(std::string(kSessionColumns) + "WHERE host_token_hash = $1", hash);
  }
  std::optional<SessionRecord> sessionByCode(const std::string& code) override {
    return oneSession(std::string(kSessionColumns) + "WHERE code = $1", code);
  }

  int64_t openSessionsOfDevice(const std::string& deviceKey) override {
    Result<PgRows> rows = run("SELECT COUNT(*) FROM sessions WHERE device_key = $1 AND NOT closed", {deviceKey});
    return rows.ok() ? rows->integer(0, 0) : 0;
  }

  Status markJoined(int64_t id) override {
    return run("UPDATE sessions SET joined = true WHERE id = $1", {num(id)}).status();
  }

  Status closeSession(int64_t id) override {
    return transaction([&](PgConnection& c) {
      Status s = c.run("UPDATE sessions SET closed = true WHERE id = $1", {num(id)}).status();
      if (s.ok())
        s = c.run("DELETE FROM requests WHERE session_id = $1 AND state <> $2", {num(id), num(kAnswered)}).status();
      return s;
    });
  }

  Status addAgentToken(const std::string& hash, const AgentRecord& a) override {
    return run(
               "INSERT INTO agent_tokens (token_hash, session_id, agent_id, joined_at, last_seen_at, user_agent) "
               "VALUES ($1, $2, $3, $4, $5, $6)",
               {hash, num(a.sessionId), a.id, num(a.joinedAt), num(a.lastSeenAt), a.userAgent})
        .status();
  }

  std::optional<int64_t> sessionOfAgentToken(const std::string& hash) override {
    Result<PgRows> rows = run("SELECT session_id FROM agent_tokens WHERE token_hash = $1 AND NOT revoked", {hash});
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return rows->integer(0, 0);
  }

  std::optional<AgentRecord> agentOfToken(const std::string& hash) override {
    Result<PgRows> rows = run(std::string(kAgentColumns) + "WHERE token_hash = $1 AND NOT revoked", {hash});
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return readAgent(*rows, 0);
  }

  Status touchAgent(const std::string& agentId, int64_t at) override {
    return run("UPDATE agent_tokens SET last_seen_at = $1 WHERE agent_id = $2", {num(at), agentId}).status();
  }

  std::vector<AgentRecord> agentsOfSession(int64_t sessionId, int64_t limit) override {
    Result<PgRows> rows = run(std::string(kAgentColumns) +
                                  "WHERE session_id = $1 ORDER BY seq DESC LIMIT $2",
                              {num(sessionId), num(limit)});
    std::vector<AgentRecord> out;
    if (rows.ok())
      for (int i = 0; i < rows->size(); ++i) out.push_back(readAgent(*rows, i));
    return out;
  }

  AgentRevoke revokeAgent(int64_t sessionId, const std::string& agentId) override {
    // One statement: whether the agent is of this session, and whether this call revoked it.
    Result<PgRows> rows = run(
        "WITH hit AS (UPDATE agent_tokens SET revoked = true WHERE session_id = $1 AND agent_id = $2 AND NOT revoked "
        "RETURNING 1) SELECT (SELECT COUNT(*) FROM hit), "
        "(SELECT COUNT(*) FROM agent_tokens WHERE session_id = $1 AND agent_id = $2)",
        {num(sessionId), agentId});
    if (!rows.ok() || rows->empty() || rows->integer(0, 1) == 0) return AgentRevoke::kUnknownAgent;
    return rows->integer(0, 0) > 0 ? AgentRevoke::kRevoked : AgentRevoke::kAlreadyRevoked;
  }

  Status enqueueRequest(int64_t sessionId, const std::string& requestId, const std::string& body) override {
    return run("INSERT INTO requests (session_id, request_id, state, body) VALUES ($1, $2, $3, $4)",
               {num(sessionId), requestId, num(kQueued), body})
        .status();
  }

  int64_t queuedRequests(int64_t sessionId) override {
    Result<PgRows> rows =
        run("SELECT COUNT(*) FROM requests WHERE session_id = $1 AND state = $2", {num(sessionId), num(kQueued)});
    return rows.ok() ? rows->integer(0, 0) : 0;
  }

  std::optional<std::string> takeNextRequest(int64_t sessionId, const std::string& poller) override {
    std::optional<std::string> body;
    (void)transaction([&](PgConnection& c) { return takeNext(c, sessionId, poller, body); });
    return body;
  }

  std::optional<std::string> takeNextRequestFor(int64_t sessionId, int64_t pollId, const std::string& poller,
                                                PollLoss& lost) override {
    std::optional<std::string> body;
    lost = PollLoss::kNone;
    (void)transaction([&](PgConnection& c) {
      // The row lock keeps a resume elsewhere (dropPoll) or a newer poll
      // (claimPoll) from slipping in between the check and the take: the
      // request would go to a host that left.
      Result<PgRows> held =
          c.run("SELECT poll_id FROM presence WHERE session_id = $1 FOR SHARE", {num(sessionId)});
      if (!held.ok()) return held.status();
      int64_t holder = held->empty() ? kDroppedPoll : held->integer(0, 0);
      if (holder != pollId) {
        lost = holder == kDroppedPoll ? PollLoss::kDropped : PollLoss::kTakenOver;
        return Status::Ok();
      }
      return takeNext(c, sessionId, poller, body);
    });
    return body;
  }

  void confirmSent(int64_t sessionId) override { moveState(sessionId, kSent, kReceived); }

  void settleSent(int64_t sessionId, const std::string& poller, const std::vector<std::string>& received) override {
    (void)transaction([&](PgConnection& c) {
      for (const std::string& id : received) {
        Status s = c.run("UPDATE requests SET state = $1 WHERE session_id = $2 AND request_id = $3 AND state = $4",
                         {num(kReceived), num(sessionId), id, num(kSent)})
                       .status();
        if (!s.ok()) return s;
      }
      return c
          .run("UPDATE requests SET state = $1 WHERE session_id = $2 AND state = $3 AND sent_to IN ($4, '')",
               {num(kQueued), num(sessionId), num(kSent), poller})
          .status();
    });
  }

  void requeueSent(int64_t sessionId) override { moveState(sessionId, kSent, kQueued); }

  ReplyOutcome storeReply(int64_t sessionId, const std::string& requestId, const std::string& body) override {
    // An answered request is never sent again, and a second reply is told so by
    // its state: its body (up to 64 MiB of the agent's) is not kept past here.
    Result<PgRows> stored = run(
        "UPDATE requests SET state = $1, reply = $2, body = '' WHERE session_id = $3 AND request_id = $4 "
        "AND state < $1",
        {num(kAnswered), body, num(sessionId), requestId});
    if (stored.ok() && stored->changed() == 1) return ReplyOutcome::kStored;
    Result<PgRows> known =
        run("SELECT 1 FROM requests WHERE session_id = $1 AND request_id = $2", {num(sessionId), requestId});
    return known.ok() && !known->empty() ? ReplyOutcome::kAlreadyAnswered : ReplyOutcome::kUnknownRequest;
  }

  ReplyState readReply(int64_t sessionId, const std::string& requestId, int64_t now) override {
    // The row lock orders two readers: the second sees the first's delivery.
    Result<PgRows> rows = run(
        "WITH r AS (SELECT seq, state, reply, delivered_at FROM requests WHERE session_id = $1 AND request_id = $2 "
        "FOR UPDATE), m AS (UPDATE requests q SET delivered_at = $3 FROM r WHERE q.seq = r.seq AND r.state = $4 "
        "AND r.delivered_at IS NULL) SELECT state, reply, COALESCE(delivered_at, 0) FROM r",
        {num(sessionId), requestId, num(now), num(kAnswered)});
    ReplyState out;
    if (!rows.ok() || rows->empty() || rows->integer(0, 0) == kDelivered) return out;
    out.known = true;
    if (rows->integer(0, 0) != kAnswered) return out;
    out.body = rows->text(0, 1);
    out.deliveredAt = rows->integer(0, 2);
    return out;
  }

  AckOutcome ackReply(int64_t sessionId, const std::string& requestId, int64_t now) override {
    Result<PgRows> acked =
        run("UPDATE requests SET delivered_at = $1 WHERE session_id = $2 AND request_id = $3 AND state = $4",
            {num(now), num(sessionId), requestId, num(kAnswered)});
    if (acked.ok() && acked->changed() == 1) return AckOutcome::kAcknowledged;
    Result<PgRows> known =
        run("SELECT state FROM requests WHERE session_id = $1 AND request_id = $2", {num(sessionId), requestId});
    if (!known.ok() || known->empty() || known->integer(0, 0) == kDelivered) return AckOutcome::kUnknownRequest;
    return AckOutcome::kNotAnswered;
  }

  void forgetRepliesDeliveredBefore(int64_t before) override {
    // The states as literals, so that the partial index serves.
    static_assert(kAnswered == 3 && kDelivered == 4);
    (void)run("UPDATE requests SET state = 4, reply = NULL WHERE state = 3 AND delivered_at < $1", {num(before)});
  }

  int64_t addEvent(int64_t sessionId, const std::string& body, int64_t keep) override {
    int64_t seq = 0;
    Status done = transaction([&](PgConnection& c) {
      // One writer per session at a time, whichever process: the next seq is MAX + 1.
      Status s = c.run("SELECT 1 FROM sessions WHERE id = $1 FOR NO KEY UPDATE", {num(sessionId)}).status();
      if (!s.ok()) return s;
      Result<PgRows> added = c.run(
          "INSERT INTO events (session_id, seq, body) SELECT $1, COALESCE(MAX(seq), 0) + 1, $2 FROM events "
          "WHERE session_id = $1 RETURNING seq",
          {num(sessionId), body});
      if (!added.ok()) return added.status();
      seq = added->integer(0, 0);
      return c.run("DELETE FROM events WHERE session_id = $1 AND seq <= $2", {num(sessionId), num(seq - keep)})
          .status();
    });
    return done.ok() ? seq : 0;
  }

  std::vector<StoredEvent> eventsAfter(int64_t sessionId, int64_t after, int64_t limit) override {
    Result<PgRows> rows = run("SELECT seq, body FROM events WHERE session_id = $1 AND seq > $2 ORDER BY seq LIMIT $3",
                              {num(sessionId), num(after), num(limit)});
    std::vector<StoredEvent> out;
    if (!rows.ok()) return out;
    for (int i = 0; i < rows->size(); ++i) out.push_back({rows->integer(i, 0), rows->text(i, 1)});
    return out;
  }

  Status addAuditEntry(int64_t sessionId, const AuditEntry& e) override {
    return run("INSERT INTO audit (session_id, at, what, address, detail) VALUES ($1, $2, $3, $4, $5)",
               {num(sessionId), num(e.at), e.what, e.address, e.detail})
        .status();
  }

  std::vector<AuditEntry> auditEntriesAfter(int64_t sessionId, int64_t after, int64_t limit) override {
    Result<PgRows> rows = run(
        "SELECT seq, at, what, address, detail FROM audit WHERE session_id = $1 AND seq > $2 ORDER BY seq LIMIT $3",
        {num(sessionId), num(after), num(limit)});
    std::vector<AuditEntry> out;
    if (!rows.ok()) return out;
    for (int i = 0; i < rows->size(); ++i)
      out.push_back({rows->integer(i, 0), rows->integer(i, 1), rows->text(i, 2), rows->text(i, 3), rows->text(i, 4)});
    return out;
  }

  bool rememberNonce(const std::string& deviceKey, const std::string& nonce, int64_t timestamp) override {
    Result<PgRows> rows = run("INSERT INTO nonces (device_key, nonce, ts) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                              {deviceKey, nonce, num(timestamp)});
    return rows.ok() && rows->changed() == 1;
  }

  void forgetNoncesBefore(int64_t timestamp) override {
    (void)run("DELETE FROM nonces WHERE ts < $1", {num(timestamp)});
  }

  int64_t openSessions() override {
    Result<PgRows> rows = run("SELECT COUNT(*) FROM sessions WHERE NOT closed", {});
    return rows.ok() ? rows->integer(0, 0) : 0;
  }

  Status touchSession(int64_t id, int64_t at) override {
    return run("UPDATE sessions SET last_seen_at = $1 WHERE id = $2", {num(at), num(id)}).status();
  }

  std::vector<int64_t> closeIdleSessions(int64_t before, int64_t at, int64_t limit) override {
    // One statement: relays sweeping at once close each session once (a row
    // another sweep or a touch holds is left to the next sweep).
    return ids(run(
        "WITH idle AS (SELECT id FROM sessions WHERE NOT closed AND last_seen_at < $1 ORDER BY last_seen_at "
        "LIMIT $3 FOR UPDATE SKIP LOCKED), "
        "closed AS (UPDATE sessions s SET closed = true, closed_at = $2 FROM idle WHERE s.id = idle.id "
        "RETURNING s.id), "
        "dropped AS (DELETE FROM requests WHERE state <> $4 AND session_id IN (SELECT id FROM closed)) "
        "SELECT id FROM closed",
        {num(before), num(at), num(limit), num(kAnswered)}));
  }

  std::vector<int64_t> removeClosedSessions(int64_t before, int64_t at, int64_t limit) override {
    std::vector<int64_t> removed;
    Status done = transaction([&](PgConnection& c) {
      Status s = c.run("UPDATE sessions SET closed_at = $1 WHERE closed AND closed_at = 0", {num(at)}).status();
      if (!s.ok()) return s;
      // The audit trail goes with the session row (ON DELETE CASCADE).
      Result<PgRows> rows = c.run(
          "WITH gone AS (SELECT id FROM sessions WHERE closed AND closed_at < $1 ORDER BY closed_at LIMIT $2 "
          "FOR UPDATE SKIP LOCKED), "
          "t AS (DELETE FROM agent_tokens WHERE session_id IN (SELECT id FROM gone)), "
          "r AS (DELETE FROM requests WHERE session_id IN (SELECT id FROM gone)), "
          "e AS (DELETE FROM events WHERE session_id IN (SELECT id FROM gone)), "
          "l AS (DELETE FROM console_links WHERE session_id IN (SELECT id FROM gone)), "
          "g AS (DELETE FROM console_grants WHERE session_id IN (SELECT id FROM gone)), "
          "p AS (DELETE FROM presence WHERE session_id IN (SELECT id FROM gone)) "
          "DELETE FROM sessions WHERE id IN (SELECT id FROM gone) RETURNING id",
          {num(before), num(limit)});
      if (!rows.ok()) return rows.status();
      removed = ids(rows);
      return Status::Ok();
    });
    return done.ok() ? removed : std::vector<int64_t>{};
  }

  Status setConsoleLink(int64_t sessionId, const std::string& linkHash) override {
    return run(
               "INSERT INTO console_links (session_id, link_hash) VALUES ($1, $2) "
               "ON CONFLICT (session_id) DO UPDATE SET link_hash = EXCLUDED.link_hash",
               {num(sessionId), linkHash})
        .status();
  }

  std::optional<int64_t> takeConsoleLink(const std::string& linkHash) override {
    // Spent by the one DELETE that finds it, however many relays try at once.
    Result<PgRows> rows = run("DELETE FROM console_links WHERE link_hash = $1 RETURNING session_id", {linkHash});
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return rows->integer(0, 0);
  }

  Status grantConsole(const std::string& loginHash, int64_t sessionId, int64_t now) override {
    return run(
               "INSERT INTO console_grants (login_hash, session_id, granted_at) VALUES ($1, $2, $3) "
               "ON CONFLICT DO NOTHING",
               {loginHash, num(sessionId), num(now)})
        .status();
  }

  std::vector<int64_t> consoleSessions(const std::string& loginHash) override {
    return ids(run("SELECT session_id FROM console_grants WHERE login_hash = $1 ORDER BY granted_at, session_id",
                   {loginHash}));
  }

  Status setCode(int64_t sessionId, const std::string& code) override {
    return run("UPDATE sessions SET code = $1 WHERE id = $2", {code, num(sessionId)}).status();
  }

  int64_t revokeAgentTokens(int64_t sessionId) override {
    Result<PgRows> rows = run("UPDATE agent_tokens SET revoked = true WHERE session_id = $1 AND NOT revoked",
                              {num(sessionId)});
    return rows.ok() ? rows->changed() : 0;
  }

  Status grantConsoleOwner(const std::string& loginHash, const ConsoleOwner& grant) override {
    return run(
               "INSERT INTO console_owner_grants (login_hash, owner, expires_at) VALUES ($1, $2, $3) "
               "ON CONFLICT (login_hash) DO UPDATE SET owner = EXCLUDED.owner, expires_at = EXCLUDED.expires_at",
               {loginHash, grant.owner, num(grant.expiresAt)})
        .status();
  }

  std::optional<ConsoleOwner> consoleOwner(const std::string& loginHash, int64_t now) override {
    Result<PgRows> rows = run("SELECT owner, expires_at FROM console_owner_grants WHERE login_hash = $1 AND expires_at > $2",
                              {loginHash, num(now)});
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return ConsoleOwner{rows->text(0, 0), rows->integer(0, 1)};
  }

  Status endConsoleLogin(const std::string& loginHash) override {
    return transaction([&](PgConnection& c) {
      Status s = c.run("DELETE FROM console_owner_grants WHERE login_hash = $1", {loginHash}).status();
      if (s.ok()) s = c.run("DELETE FROM console_grants WHERE login_hash = $1", {loginHash}).status();
      return s;
    });
  }

  void forgetConsoleOwnersBefore(int64_t now) override {
    (void)run("DELETE FROM console_owner_grants WHERE expires_at <= $1", {num(now)});
  }

  std::vector<SessionRecord> sessionsOfOwner(const std::string& owner, int64_t limit) override {
    Result<PgRows> rows =
        run(std::string(kSessionColumns) + "WHERE owner = $1 AND NOT closed ORDER BY id DESC LIMIT $2", {owner, num(limit)});
    std::vector<SessionRecord> out;
    if (!rows.ok()) return out;
    for (int i = 0; i < rows->size(); ++i) out.push_back(readSession(*rows, i));
    return out;
  }

  bool withdrawRequest(int64_t sessionId, const std::string& requestId) override {
    Result<PgRows> rows = run("DELETE FROM requests WHERE session_id = $1 AND request_id = $2 AND state = $3",
                              {num(sessionId), requestId, num(kQueued)});
    return rows.ok() && rows->changed() == 1;
  }

  bool shared() const override { return true; }
  bool lastCallFailed() const override { return lastFailed; }

  bool claimPoll(int64_t sessionId, int64_t pollId, int64_t now) override {
    // A newer poll takes the session from whichever poll holds it, on any
    // relay: that one's next look (takeNextRequestFor) finds it lost.
    Result<PgRows> rows = run(
        "INSERT INTO presence (session_id, poll_id, poll_owner, host_seen) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (session_id) DO UPDATE SET poll_id = EXCLUDED.poll_id, poll_owner = EXCLUDED.poll_owner, "
        "host_seen = EXCLUDED.host_seen",
        {num(sessionId), num(pollId), processName_, num(now)});
    // Without the database no poll is held here; the poll's first look then answers.
    return rows.ok();
  }

  void releasePoll(int64_t sessionId, int64_t pollId, int64_t now) override {
    (void)run("UPDATE presence SET poll_id = 0, host_seen = $3 WHERE session_id = $1 AND poll_id = $2",
              {num(sessionId), num(pollId), num(now)});
  }

  void dropPoll(int64_t sessionId) override {
    (void)run("UPDATE presence SET poll_id = $2 WHERE session_id = $1", {num(sessionId), num(kDroppedPoll)});
  }

  void noteAgentSeen(int64_t sessionId, int64_t now) override {
    (void)run(
        "INSERT INTO presence (session_id, agent_seen) VALUES ($1, $2) ON CONFLICT (session_id) DO UPDATE "
        "SET agent_seen = GREATEST(presence.agent_seen, EXCLUDED.agent_seen)",
        {num(sessionId), num(now)});
  }

  Presence presence(int64_t sessionId, int64_t now) override {
    // A poll claimed longer ago than any poll lasts belonged to a relay that
    // died holding it: the host counts as seen when that poll began.
    Result<PgRows> rows = run(
        "SELECT CASE WHEN poll_id > 0 AND host_seen > $3 THEN $2 ELSE host_seen END, agent_seen FROM presence "
        "WHERE session_id = $1",
        {num(sessionId), num(now), num(now - kLongestPoll)});
    if (!rows.ok() || rows->empty()) return {};
    return {rows->integer(0, 0), rows->integer(0, 1)};
  }

  void publish(int64_t sessionId, const std::string& topic) override {
    // The payload starts with this process's name, so its own announcements
    // come back to it and are skipped: it has woken its own calls already.
    (void)run("SELECT pg_notify($1, $2)", {kChannel, processName_ + " " + num(sessionId) + " " + topic});
  }

  void subscribe(ChangeFn onChange) override {
    std::unique_ptr<PgListener> old;
    {
      std::lock_guard lock(listenerMu_);
      old = std::move(listener_);
    }
    old.reset();  // joins its thread outside the lock
    if (!onChange) return;
    auto heard = [this, onChange](const std::string& payload) {
      std::istringstream in(payload);
      std::string origin, topic;
      int64_t sessionId = 0;
      if (!(in >> origin >> sessionId) || origin == processName_ || sessionId <= 0) return;
      std::getline(in >> std::ws, topic);
      onChange(sessionId, topic);
    };
    auto listener = std::make_unique<PgListener>(url_, processName_, kChannel, heard, [onChange] { onChange(0, ""); });
    std::lock_guard lock(listenerMu_);
    listener_ = std::move(listener);
  }

 private:
  // One statement on its own. When the connection turns out lost (the server
  // restarted since its last use), it runs once more on a new connection, so
  // a restart costs no call. Each single statement here may safely run twice:
  // it is idempotent, or a unique key refuses the repeat.
  Result<PgRows> run(const std::string& sql, const Params& params) {
    for (int attempt = 0;; ++attempt) {
      auto c = pool_->borrow();
      Result<PgRows> rows = c->run(sql, params);
      lastFailed = !rows.ok();
      if (rows.ok() || attempt > 0 || !reconnected(*c)) return rows;
    }
  }

  // Several statements in one transaction: BEGIN, `work`, COMMIT, or ROLLBACK
  // when `work` fails. Only a BEGIN that finds the connection lost is tried
  // again: nothing has been done then, while a transaction cut off later may
  // have committed.
  template <typename Work>
  Status transaction(Work work) {
    for (int attempt = 0;; ++attempt) {
      auto c = pool_->borrow();
      Status begun = c->exec("BEGIN");
      lastFailed = !begun.ok();
      if (!begun.ok()) {
        if (attempt == 0 && reconnected(*c)) continue;
        return begun;
      }
      Status s = work(*c);
      if (!s.ok()) {
        lastFailed = true;
        (void)c->exec("ROLLBACK");
        return s;
      }
      s = c->exec("COMMIT");
      lastFailed = !s.ok();
      return s;
    }
  }

  // After a failed call: the connection was lost and is now made again.
  static bool reconnected(PgConnection& c) {
    if (!c.broken()) return false;
    (void)c.reconnect();
    return !c.broken();
  }

  Status takeNext(PgConnection& c, int64_t sessionId, const std::string& poller, std::optional<std::string>& body) {
    Result<PgRows> rows = c.run(
        "UPDATE requests SET state = $3, sent_to = $4 WHERE seq = (SELECT seq FROM requests WHERE session_id = $1 "
        "AND state = $2 ORDER BY seq LIMIT 1 FOR UPDATE) RETURNING body",
        {num(sessionId), num(kQueued), num(kSent), poller});
    if (!rows.ok()) return rows.status();
    if (!rows->empty()) body = rows->text(0, 0);
    return Status::Ok();
  }

  // The first column of every row, as ids; none when the call failed.
  static std::vector<int64_t> ids(const Result<PgRows>& rows) {
    std::vector<int64_t> out;
    if (!rows.ok()) return out;
    for (int i = 0; i < rows->size(); ++i) out.push_back(rows->integer(i, 0));
    return out;
  }

  void moveState(int64_t sessionId, State from, State to) {
    (void)run("UPDATE requests SET state = $1 WHERE session_id = $2 AND state = $3",
              {num(to), num(sessionId), num(from)});
  }

  std::optional<SessionRecord> oneSession(const std::string& sql, const std::string& key) {
    Result<PgRows> rows = run(sql, {key});
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return readSession(*rows);
  }

  std::string url_;
  std::string processName_;  // "qel-relayd-<random>": the application_name of all this process's connections
  std::unique_ptr<PgPool> pool_;
  std::mutex listenerMu_;
  std::unique_ptr<PgListener> listener_;  // guarded by listenerMu_
};

}  // namespace

Result<std::unique_ptr<Store>> openPostgresStore(const std::string& url, int connections) {
  std::string processName = "qel-relayd-" + RandHex(8);  // one word: it leads the notification payload
  Result<std::unique_ptr<PgPool>> pool =
      PgPool::open(url, processName, std::max(1, connections), std::chrono::milliseconds(10000));
  if (!pool.ok()) return pool.status();
  {
    auto c = (*pool)->borrow();
    if (Status s = migrate(*c); !s.ok())
      return Status(s.code(), redactDatabaseUrl(url) + ": cannot set up the schema: " + s.message());
  }
  return std::unique_ptr<Store>(new PostgresStore(url, processName, std::move(*pool)));
}

}  // namespace qel::relay
