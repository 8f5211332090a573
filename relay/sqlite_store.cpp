#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <iterator>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store.h"

namespace qel::relay {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY,
  code TEXT NOT NULL UNIQUE,
  host_token_hash TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL,
  device_key TEXT NOT NULL,
  name TEXT NOT NULL, kind TEXT NOT NULL, grp TEXT NOT NULL, host_info TEXT NOT NULL,
  owner TEXT NOT NULL,
  joined INTEGER NOT NULL DEFAULT 0,
  closed INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_device ON sessions(device_key, closed);
CREATE TABLE IF NOT EXISTS agent_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL,
  request_id TEXT NOT NULL,
  state INTEGER NOT NULL,
  body TEXT NOT NULL,
  reply TEXT,
  UNIQUE(session_id, request_id));
CREATE INDEX IF NOT EXISTS requests_queue ON requests(session_id, state, seq);
CREATE TABLE IF NOT EXISTS events (
  session_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY(session_id, seq));
CREATE TABLE IF NOT EXISTS nonces (
  device_key TEXT NOT NULL,
  nonce TEXT NOT NULL,
  ts INTEGER NOT NULL,
  PRIMARY KEY(device_key, nonce));
CREATE INDEX IF NOT EXISTS nonces_ts ON nonces(ts);
CREATE TABLE IF NOT EXISTS audit (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id INTEGER NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  what TEXT NOT NULL,
  address TEXT NOT NULL,
  detail TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS audit_session ON audit(session_id, seq);
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS console_links (
  session_id INTEGER PRIMARY KEY,
  link_hash TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS console_grants (
  login_hash TEXT NOT NULL,
  session_id INTEGER NOT NULL,
  granted_at INTEGER NOT NULL,
  PRIMARY KEY(login_hash, session_id));
)sql";

// Changes to the tables above, in order; step N brings a file at version N-1
// to version N. Each is applied once, in its own transaction, so a relay.db
// of any earlier version opens and is brought up to date.
constexpr const char* kMigrations[] = {
    // 1: when the host was last seen and when the session closed, for expiry.
    // Sessions already there count as seen now: when they were is not known.
    R"sql(
ALTER TABLE sessions ADD COLUMN last_seen_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN closed_at INTEGER NOT NULL DEFAULT 0;
UPDATE sessions SET last_seen_at = CAST(strftime('%s', 'now') AS INTEGER);
CREATE INDEX sessions_seen ON sessions(closed, last_seen_at);
CREATE INDEX sessions_closed_at ON sessions(closed, closed_at);
CREATE INDEX agent_tokens_session ON agent_tokens(session_id);
)sql",
    // 2: which host process a request was sent to, and when its reply was
    // first delivered (it is kept a grace after).
    R"sql(
ALTER TABLE requests ADD COLUMN sent_to TEXT NOT NULL DEFAULT '';
ALTER TABLE requests ADD COLUMN delivered_at INTEGER;
CREATE INDEX requests_delivered ON requests(delivered_at) WHERE state = 3;
)sql",
    // 3: the web console signed in with an account key (a login opens its
    // owner's sessions until the grant expires), and an owner's sessions found at once.
    R"sql(
CREATE TABLE console_owner_grants (
  login_hash TEXT PRIMARY KEY,
  owner TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX console_owner_grants_expiry ON console_owner_grants(expires_at);
CREATE INDEX sessions_owner ON sessions(owner, closed);
)sql",
    // 4: each join is an agent the web console lists and may revoke alone: an
    // id of its own, when it joined and was last seen, its User-Agent, and
    // whether it is revoked (its row stays, listed). Tokens already there get
    // an id; when they joined and were seen is not known (0).
    R"sql(
ALTER TABLE agent_tokens ADD COLUMN agent_id TEXT NOT NULL DEFAULT '';
ALTER TABLE agent_tokens ADD COLUMN joined_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agent_tokens ADD COLUMN last_seen_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE agent_tokens ADD COLUMN user_agent TEXT NOT NULL DEFAULT '';
ALTER TABLE agent_tokens ADD COLUMN revoked INTEGER NOT NULL DEFAULT 0;
UPDATE agent_tokens SET agent_id = lower(hex(randomblob(8)));
CREATE UNIQUE INDEX agent_tokens_agent ON agent_tokens(agent_id);
)sql",
};

// A request's life in the requests table. An answered request keeps its reply
// while the agent may fetch it again; a delivered one keeps its row (without
// the reply) so that a late second reply is told it came too late.
enum State { kQueued = 0, kSent = 1, kReceived = 2, kAnswered = 3, kDelivered = 4 };

// The connection and its prepared statements, kept for reuse: preparing the
// SQL of every call again cost the relay as much as running it.
struct Db {
  explicit Db(sqlite3* h) : handle(h) {}
  ~Db() {
    for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
    sqlite3_close(handle);
  }
  operator sqlite3*() const { return handle; }

  sqlite3* handle;
  std::unordered_map<std::string, sqlite3_stmt*> statements;
};

// The store's connections. A call leases one for its whole length, so the
// calls of several sessions run side by side: in WAL readers go on beside the
// one writer, and writers queue inside SQLite (the busy timeout) instead of
// failing. A connection is opened when every open one is leased, up to
// `most`; a call past that waits for one to come back.
class Pool {
 public:
  using Opener = std::function<sqlite3*()>;  // another connection to the file; null when it cannot
  Pool(sqlite3* first, Opener open, size_t most) : open_(std::move(open)), most_(most) {
    idle_.push_back(std::make_unique<Db>(first));
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::unique_ptr<Db> take() {
    std::unique_lock lock(mu_);
    bool mayOpen = static_cast<bool>(open_);
    for (;;) {
      if (!idle_.empty()) {
        std::unique_ptr<Db> db = std::move(idle_.back());  // the last one back: its statements are warm
        idle_.pop_back();
        return db;
      }
      if (mayOpen && opened_ < most_) {
        ++opened_;
        lock.unlock();
        if (sqlite3* handle = open_()) return std::make_unique<Db>(handle);
        lock.lock();
        --opened_;
        mayOpen = false;  // wait for one of those open rather than try again at once
        continue;
      }
      returned_.wait(lock);
    }
  }

  void give(std::unique_ptr<Db> db) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(db));
    }
    returned_.notify_one();
  }

 private:
  Opener open_;
  size_t most_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Db>> idle_;  // guarded by mu_
  size_t opened_ = 1;                      // guarded by mu_
};

// One connection of the pool for the length of a call.
class Lease {
 public:
  explicit Lease(Pool& pool) : pool_(pool), db_(pool.take()) {}
  ~Lease() { pool_.give(std::move(db_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  operator Db&() { return *db_; }
  operator sqlite3*() const { return db_->handle; }

 private:
  Pool& pool_;
  std::unique_ptr<Db> db_;
};

// One prepared statement (the connection's cached one for this SQL, reset when
// done); binds by position from 1 and steps. REQUIRES: the connection's lease, and
// no other Stmt of the same SQL alive.
class Stmt {
 public:
  Stmt(Db& db, const std::string& sql) {
    auto it = db.statements.find(sql);
    if (it != db.statements.end()) {
      stmt_ = it->second;
    } else if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) == SQLITE_OK) {
      db.statements.emplace(sql, stmt_);
    }
  }
  ~Stmt() {
    if (!stmt_) return;
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, const std::string& text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool done() { return step() == SQLITE_DONE; }
  std::string text(int col) {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
  bool isNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

constexpr const char* kSessionColumns =
    "SELECT id, code, host_token_hash, device_id, device_key, name, kind, grp, host_info, owner, joined, closed, "
    "created_at, last_seen_at, closed_at FROM sessions ";

SessionRecord readSession(Stmt& s) {
  SessionRecord r;
  r.id = s.integer(0);
  r.code = s.text(1);
  r.hostTokenHash = s.text(2);
  r.deviceId = s.text(3);
  r.deviceKey = s.text(4);
  r.name = s.text(5);
  r.kind = s.text(6);
  r.group = s.text(7);
  r.hostInfo = s.text(8);
  r.owner = s.text(9);
  r.joined = s.integer(10) != 0;
  r.closed = s.integer(11) != 0;
  r.createdAt = s.integer(12);
  r.lastSeenAt = s.integer(13);
  r.closedAt = s.integer(14);
  return r;
}

constexpr const char* kAgentColumns =
    "SELECT agent_id, session_id, joined_at, last_seen_at, user_agent, revoked FROM agent_tokens ";

AgentRecord readAgent(Stmt& s) {
  AgentRecord a;
  a.id = s.text(0);
  a.sessionId = s.integer(1);
  a.joinedAt = s.integer(2);
  a.lastSeenAt = s.integer(3);
  a.userAgent = s.text(4);
  a.revoked = s.integer(5) != 0;
  return a;
}

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlite3* first, Pool::Opener open, size_t connections) : pool_(first, std::move(open), connections) {}

  Status createSession(SessionRecord& r) override {
    Lease db(pool_);
    Stmt s(db,
           "INSERT INTO sessions (code, host_token_hash, device_id, device_key, name, kind, grp, host_info, owner, "
           "created_at, last_seen_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, r.code).bind(2, r.hostTokenHash).bind(3, r.deviceId).bind(4, r.deviceKey).bind(5, r.name);
    s.bind(6, r.kind).bind(7, r.group).bind(8, r.hostInfo).bind(9, r.owner).bind(10, r.createdAt);
    s.bind(11, r.createdAt);
    if (!s.done()) return error(db, "create session");
    r.id = sqlite3_last_insert_rowid(db);
    return Status::Ok();
  }

  std::optional<SessionRecord> sessionById(int64_t id) override {
    Lease db(pool_);
    Stmt s(db, (std::string(kSessionColumns) + "WHERE id = ?").c_str());
    s.bind(1, id);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return readSession(s);
  }

  std::optional<SessionRecord> sessionByHostToken(const std::string& hash) override {
    Lease db(pool_);
    Stmt s(db, (std::string(kSessionColumns) + "WHERE host_token_hash = ?").c_str());
    s.bind(1, hash);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return readSession(s);
  }

  std::optional<SessionRecord> sessionByCode(const std::string& code) override {
    Lease db(pool_);
    Stmt s(db, (std::string(kSessionColumns) + "WHERE code = ?").c_str());
    s.bind(1, code);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return readSession(s);
  }

  int64_t openSessionsOfDevice(const std::string& deviceKey) override {
    Lease db(pool_);
    Stmt s(db, "SELECT COUNT(*) FROM sessions WHERE device_key = ? AND closed = 0");
    s.bind(1, deviceKey);
    return s.step() == SQLITE_ROW ? s.integer(0) : 0;
  }

  Status markJoined(int64_t id) override {
    Lease db(pool_);
    Stmt s(db, "UPDATE sessions SET joined = 1 WHERE id = ?");
    s.bind(1, id);
    return s.done() ? Status::Ok() : error(db, "mark joined");
  }

  Status closeSession(int64_t id) override {
    Lease db(pool_);
    Transaction tx(db);
    if (!tx.begun()) return error(db, "close session");
    Stmt close(db, "UPDATE sessions SET closed = 1 WHERE id = ?");
    close.bind(1, id);
    Stmt drop(db, "DELETE FROM requests WHERE session_id = ? AND state != ?");
    drop.bind(1, id).bind(2, int64_t{kAnswered});
    if (!close.done() || !drop.done()) return error(db, "close session");
    return tx.commit() ? Status::Ok() : error(db, "close session");
  }

  Status addAgentToken(const std::string& hash, const AgentRecord& a) override {
    Lease db(pool_);
    Stmt s(db,
           "INSERT INTO agent_tokens (token_hash, session_id, agent_id, joined_at, last_seen_at, user_agent) "
           "VALUES (?, ?, ?, ?, ?, ?)");
    s.bind(1, hash).bind(2, a.sessionId).bind(3, a.id).bind(4, a.joinedAt).bind(5, a.lastSeenAt).bind(6, a.userAgent);
    return s.done() ? Status::Ok() : error(db, "add agent token");
  }

  std::optional<int64_t> sessionOfAgentToken(const std::string& hash) override {
    Lease db(pool_);
    Stmt s(db, "SELECT session_id FROM agent_tokens WHERE token_hash = ? AND revoked = 0");
    s.bind(1, hash);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return s.integer(0);
  }

  std::optional<AgentRecord> agentOfToken(const std::string& hash) override {
    Lease db(pool_);
    Stmt s(db, std::string(kAgentColumns) + "WHERE token_hash = ? AND revoked = 0");
    s.bind(1, hash);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return readAgent(s);
  }

  Status touchAgent(const std::string& agentId, int64_t at) override {
    Lease db(pool_);
    Stmt s(db, "UPDATE agent_tokens SET last_seen_at = ? WHERE agent_id = ?");
    s.bind(1, at).bind(2, agentId);
    return s.done() ? Status::Ok() : error(db, "note the agent seen");
  }

  std::vector<AgentRecord> agentsOfSession(int64_t sessionId, int64_t limit) override {
    Lease db(pool_);
    Stmt s(db, std::string(kAgentColumns) + "WHERE session_id = ? ORDER BY rowid DESC LIMIT ?");
    s.bind(1, sessionId).bind(2, limit);
    std::vector<AgentRecord> out;
    while (s.step() == SQLITE_ROW) out.push_back(readAgent(s));
    return out;
  }

  AgentRevoke revokeAgent(int64_t sessionId, const std::string& agentId) override {
    Lease db(pool_);
    Stmt s(db, "UPDATE agent_tokens SET revoked = 1 WHERE session_id = ? AND agent_id = ? AND revoked = 0");
    s.bind(1, sessionId).bind(2, agentId);
    if (!s.done()) return AgentRevoke::kUnknownAgent;
    if (sqlite3_changes(db) > 0) return AgentRevoke::kRevoked;
    Stmt find(db, "SELECT 1 FROM agent_tokens WHERE session_id = ? AND agent_id = ?");
    find.bind(1, sessionId).bind(2, agentId);
    return find.step() == SQLITE_ROW ? AgentRevoke::kAlreadyRevoked : AgentRevoke::kUnknownAgent;
  }

  Status enqueueRequest(int64_t sessionId, const std::string& requestId, const std::string& body) override {
    Lease db(pool_);
    Stmt s(db, "INSERT INTO requests (session_id, request_id, state, body) VALUES (?, ?, ?, ?)");
    s.bind(1, sessionId).bind(2, requestId).bind(3, int64_t{kQueued}).bind(4, body);
    return s.done() ? Status::Ok() : error(db, "queue request");
  }

  int64_t queuedRequests(int64_t sessionId) override {
    Lease db(pool_);
    Stmt s(db, "SELECT COUNT(*) FROM requests WHERE session_id = ? AND state = ?");
    s.bind(1, sessionId).bind(2, int64_t{kQueued});
    return s.step() == SQLITE_ROW ? s.integer(0) : 0;
  }

  // The body is read before the write lock is taken: holding it while 64 MiB
  // are read would hold every other session's writes as long. The mark then
  // takes the request only if it is still queued.
  std::optional<std::string> takeNextRequest(int64_t sessionId, const std::string& poller) override {
    Lease db(pool_);
    for (;;) {
      int64_t seq = 0;
      std::string body;
      {
        Stmt pick(db, "SELECT seq, body FROM requests WHERE session_id = ? AND state = ? ORDER BY seq LIMIT 1");
        pick.bind(1, sessionId).bind(2, int64_t{kQueued});
        if (pick.step() != SQLITE_ROW) return std::nullopt;
        seq = pick.integer(0);
        body = pick.text(1);
      }
      Stmt mark(db, "UPDATE requests SET state = ?, sent_to = ? WHERE seq = ? AND state = ?");
      mark.bind(1, int64_t{kSent}).bind(2, poller).bind(3, seq).bind(4, int64_t{kQueued});
      if (!mark.done()) return std::nullopt;
      if (sqlite3_changes(db) == 1) return body;
      // Another call took it or the session's close dropped it: look again.
    }
  }

  void confirmSent(int64_t sessionId) override { moveState(sessionId, kSent, kReceived); }

  void settleSent(int64_t sessionId, const std::string& poller, const std::vector<std::string>& received) override {
    Lease db(pool_);
    Transaction tx(db);
    if (!tx.begun()) return;
    for (const std::string& id : received) {
      Stmt arrived(db, "UPDATE requests SET state = ? WHERE session_id = ? AND request_id = ? AND state = ?");
      arrived.bind(1, int64_t{kReceived}).bind(2, sessionId).bind(3, id).bind(4, int64_t{kSent});
      if (!arrived.done()) return;
    }
    Stmt lost(db, "UPDATE requests SET state = ? WHERE session_id = ? AND state = ? AND sent_to IN (?, '')");
    lost.bind(1, int64_t{kQueued}).bind(2, sessionId).bind(3, int64_t{kSent}).bind(4, poller);
    if (lost.done()) (void)tx.commit();
  }
  void requeueSent(int64_t sessionId) override { moveState(sessionId, kSent, kQueued); }

  ReplyOutcome storeReply(int64_t sessionId, const std::string& requestId, const std::string& body) override {
    Lease db(pool_);
    // An answered request is never sent again, and a second reply is told so by
    // its state: its body (up to 64 MiB of the agent's) is not kept past here.
    Stmt s(db,
           "UPDATE requests SET state = ?, reply = ?, body = '' "
           "WHERE session_id = ? AND request_id = ? AND state < ?");
    s.bind(1, int64_t{kAnswered}).bind(2, body).bind(3, sessionId).bind(4, requestId).bind(5, int64_t{kAnswered});
    if (s.done() && sqlite3_changes(db) == 1) return ReplyOutcome::kStored;
    Stmt known(db, "SELECT 1 FROM requests WHERE session_id = ? AND request_id = ?");
    known.bind(1, sessionId).bind(2, requestId);
    return known.step() == SQLITE_ROW ? ReplyOutcome::kAlreadyAnswered : ReplyOutcome::kUnknownRequest;
  }

  ReplyState readReply(int64_t sessionId, const std::string& requestId, int64_t now) override {
    Lease db(pool_);
    ReplyState out;
    int64_t seq = 0;
    {
      Stmt s(db, "SELECT seq, state, reply, delivered_at FROM requests WHERE session_id = ? AND request_id = ?");
      s.bind(1, sessionId).bind(2, requestId);
      if (s.step() != SQLITE_ROW || s.integer(1) == kDelivered) return out;
      out.known = true;
      if (s.integer(1) != kAnswered) return out;
      out.body = s.text(2);
      if (!s.isNull(3)) {
        out.deliveredAt = s.integer(3);
        return out;
      }
      seq = s.integer(0);
    }  // the read ends before the write: a write cannot start from a read another connection has overtaken
    Stmt mark(db, "UPDATE requests SET delivered_at = ? WHERE seq = ? AND delivered_at IS NULL");
    mark.bind(1, now).bind(2, seq);
    if (!mark.done()) {
      out.body.reset();  // unnoted, it would never be dropped
      return out;
    }
    if (sqlite3_changes(db) == 0) {  // another fetch or the agent's acknowledgement noted it meanwhile
      Stmt noted(db, "SELECT delivered_at FROM requests WHERE seq = ?");
      noted.bind(1, seq);
      if (noted.step() == SQLITE_ROW && !noted.isNull(0)) out.deliveredAt = noted.integer(0);
    }
    return out;
  }

  AckOutcome ackReply(int64_t sessionId, const std::string& requestId, int64_t now) override {
    Lease db(pool_);
    Stmt s(db, "UPDATE requests SET delivered_at = ? WHERE session_id = ? AND request_id = ? AND state = ?");
    s.bind(1, now).bind(2, sessionId).bind(3, requestId).bind(4, int64_t{kAnswered});
    if (s.done() && sqlite3_changes(db) == 1) return AckOutcome::kAcknowledged;
    Stmt known(db, "SELECT state FROM requests WHERE session_id = ? AND request_id = ?");
    known.bind(1, sessionId).bind(2, requestId);
    if (known.step() != SQLITE_ROW || known.integer(0) == kDelivered) return AckOutcome::kUnknownRequest;
    return AckOutcome::kNotAnswered;
  }

  void forgetRepliesDeliveredBefore(int64_t before) override {
    Lease db(pool_);
    // The states as literals, so that SQLite uses the partial index.
    static_assert(kAnswered == 3 && kDelivered == 4);
    Stmt s(db, "UPDATE requests SET state = 4, reply = NULL WHERE state = 3 AND delivered_at < ?");
    s.bind(1, before);
    (void)s.done();
  }

  int64_t addEvent(int64_t sessionId, const std::string& body, int64_t keep) override {
    Lease db(pool_);
    Transaction tx(db);
    if (!tx.begun()) return 0;
    Stmt last(db, "SELECT COALESCE(MAX(seq), 0) FROM events WHERE session_id = ?");
    last.bind(1, sessionId);
    int64_t seq = (last.step() == SQLITE_ROW ? last.integer(0) : 0) + 1;
    Stmt add(db, "INSERT INTO events (session_id, seq, body) VALUES (?, ?, ?)");
    add.bind(1, sessionId).bind(2, seq).bind(3, body);
    Stmt trim(db, "DELETE FROM events WHERE session_id = ? AND seq <= ?");
    trim.bind(1, sessionId).bind(2, seq - keep);
    if (!add.done() || !trim.done() || !tx.commit()) return 0;
    return seq;
  }

  std::vector<StoredEvent> eventsAfter(int64_t sessionId, int64_t after, int64_t limit) override {
    Lease db(pool_);
    Stmt s(db, "SELECT seq, body FROM events WHERE session_id = ? AND seq > ? ORDER BY seq LIMIT ?");
    s.bind(1, sessionId).bind(2, after).bind(3, limit);
    std::vector<StoredEvent> out;
    while (s.step() == SQLITE_ROW) out.push_back({s.integer(0), s.text(1)});
    return out;
  }

  Status addAuditEntry(int64_t sessionId, const AuditEntry& e) override {
    Lease db(pool_);
    Stmt s(db, "INSERT INTO audit (session_id, at, what, address, detail) VALUES (?, ?, ?, ?, ?)");
    s.bind(1, sessionId).bind(2, e.at).bind(3, e.what).bind(4, e.address).bind(5, e.detail);
    return s.done() ? Status::Ok() : error(db, "record audit entry");
  }

  std::vector<AuditEntry> auditEntriesAfter(int64_t sessionId, int64_t after, int64_t limit) override {
    Lease db(pool_);
    Stmt s(db,
           "SELECT seq, at, what, address, detail FROM audit WHERE session_id = ? AND seq > ? ORDER BY seq LIMIT ?");
    s.bind(1, sessionId).bind(2, after).bind(3, limit);
    std::vector<AuditEntry> out;
    while (s.step() == SQLITE_ROW) out.push_back({s.integer(0), s.integer(1), s.text(2), s.text(3), s.text(4)});
    return out;
  }

  bool rememberNonce(const std::string& deviceKey, const std::string& nonce, int64_t timestamp) override {
    Lease db(pool_);
    Stmt s(db, "INSERT OR IGNORE INTO nonces (device_key, nonce, ts) VALUES (?, ?, ?)");
    s.bind(1, deviceKey).bind(2, nonce).bind(3, timestamp);
    return s.done() && sqlite3_changes(db) == 1;
  }

  void forgetNoncesBefore(int64_t timestamp) override {
    Lease db(pool_);
    Stmt s(db, "DELETE FROM nonces WHERE ts < ?");
    s.bind(1, timestamp);
    (void)s.done();
  }

  int64_t openSessions() override {
    Lease db(pool_);
    Stmt s(db, "SELECT COUNT(*) FROM sessions WHERE closed = 0");
    return s.step() == SQLITE_ROW ? s.integer(0) : 0;
  }

  Status touchSession(int64_t id, int64_t at) override {
    Lease db(pool_);
    Stmt s(db, "UPDATE sessions SET last_seen_at = ? WHERE id = ?");
    s.bind(1, at).bind(2, id);
    return s.done() ? Status::Ok() : error(db, "touch session");
  }

  std::vector<int64_t> closeIdleSessions(int64_t before, int64_t at, int64_t limit) override {
    Lease db(pool_);
    Transaction tx(db);
    if (!tx.begun()) return {};
    std::vector<int64_t> ids;
    {
      Stmt pick(db, "SELECT id FROM sessions WHERE closed = 0 AND last_seen_at < ? ORDER BY last_seen_at LIMIT ?");
      pick.bind(1, before).bind(2, limit);
      while (pick.step() == SQLITE_ROW) ids.push_back(pick.integer(0));
    }
    for (int64_t id : ids) {
      Stmt close(db, "UPDATE sessions SET closed = 1, closed_at = ? WHERE id = ?");
      close.bind(1, at).bind(2, id);
      Stmt drop(db, "DELETE FROM requests WHERE session_id = ? AND state != ?");
      drop.bind(1, id).bind(2, int64_t{kAnswered});
      if (!close.done() || !drop.done()) return {};
    }
    return tx.commit() ? ids : std::vector<int64_t>{};
  }

  std::vector<int64_t> removeClosedSessions(int64_t before, int64_t at, int64_t limit) override {
    Lease db(pool_);
    Transaction tx(db);
    if (!tx.begun()) return {};
    Stmt stamp(db, "UPDATE sessions SET closed_at = ? WHERE closed = 1 AND closed_at = 0");
    stamp.bind(1, at);
    if (!stamp.done()) return {};
    std::vector<int64_t> ids;
    {
      Stmt pick(db, "SELECT id FROM sessions WHERE closed = 1 AND closed_at < ? ORDER BY closed_at LIMIT ?");
      pick.bind(1, before).bind(2, limit);
      while (pick.step() == SQLITE_ROW) ids.push_back(pick.integer(0));
    }
    for (int64_t id : ids) {
      for (const char* sql : {"DELETE FROM agent_tokens WHERE session_id = ?", "DELETE FROM requests WHERE session_id = ?",
                              "DELETE FROM events WHERE session_id = ?", "DELETE FROM console_links WHERE session_id = ?",
                              "DELETE FROM console_grants WHERE session_id = ?", "DELETE FROM sessions WHERE id = ?"}) {
        Stmt drop(db, sql);
        drop.bind(1, id);
        if (!drop.done()) return {};
      }
    }
    return tx.commit() ? ids : std::vector<int64_t>{};
  }

  Status setConsoleLink(int64_t sessionId, const std::string& linkHash) override {
    Lease db(pool_);
    Stmt s(db, "INSERT OR REPLACE INTO console_links (session_id, link_hash) VALUES (?, ?)");
    s.bind(1, sessionId).bind(2, linkHash);
    return s.done() ? Status::Ok() : error(db, "store the console link");
  }

  std::optional<int64_t> takeConsoleLink(const std::string& linkHash) override {
    Lease db(pool_);
    Transaction tx(db);
    if (!tx.begun()) return std::nullopt;
    Stmt find(db, "SELECT session_id FROM console_links WHERE link_hash = ?");
    find.bind(1, linkHash);
    if (find.step() != SQLITE_ROW) return std::nullopt;
    int64_t sessionId = find.integer(0);
    Stmt spend(db, "DELETE FROM console_links WHERE link_hash = ?");
    spend.bind(1, linkHash);
    if (!spend.done() || !tx.commit()) return std::nullopt;
    return sessionId;
  }

  Status grantConsole(const std::string& loginHash, int64_t sessionId, int64_t now) override {
    Lease db(pool_);
    Stmt s(db, "INSERT OR IGNORE INTO console_grants (login_hash, session_id, granted_at) VALUES (?, ?, ?)");
    s.bind(1, loginHash).bind(2, sessionId).bind(3, now);
    return s.done() ? Status::Ok() : error(db, "grant the console");
  }

  std::vector<int64_t> consoleSessions(const std::string& loginHash) override {
    Lease db(pool_);
    Stmt s(db, "SELECT session_id FROM console_grants WHERE login_hash = ? ORDER BY granted_at, session_id");
    s.bind(1, loginHash);
    std::vector<int64_t> out;
    while (s.step() == SQLITE_ROW) out.push_back(s.integer(0));
    return out;
  }

  Status setCode(int64_t sessionId, const std::string& code) override {
    Lease db(pool_);
    Stmt s(db, "UPDATE sessions SET code = ? WHERE id = ?");
    s.bind(1, code).bind(2, sessionId);
    return s.done() ? Status::Ok() : error(db, "set the pairing code");
  }

  int64_t revokeAgentTokens(int64_t sessionId) override {
    Lease db(pool_);
    Stmt s(db, "UPDATE agent_tokens SET revoked = 1 WHERE session_id = ? AND revoked = 0");
    s.bind(1, sessionId);
    return s.done() ? sqlite3_changes(db) : 0;
  }

  Status grantConsoleOwner(const std::string& loginHash, const ConsoleOwner& grant) override {
    Lease db(pool_);
    Stmt s(db, "INSERT OR REPLACE INTO console_owner_grants (login_hash, owner, expires_at) VALUES (?, ?, ?)");
    s.bind(1, loginHash).bind(2, grant.owner).bind(3, grant.expiresAt);
    return s.done() ? Status::Ok() : error(db, "grant the console to the account");
  }

  std::optional<ConsoleOwner> consoleOwner(const std::string& loginHash, int64_t now) override {
    Lease db(pool_);
    Stmt s(db, "SELECT owner, expires_at FROM console_owner_grants WHERE login_hash = ? AND expires_at > ?");
    s.bind(1, loginHash).bind(2, now);
    if (s.step() != SQLITE_ROW) return std::nullopt;
    return ConsoleOwner{s.text(0), s.integer(1)};
  }

  Status endConsoleLogin(const std::string& loginHash) override {
    Lease db(pool_);
    Transaction tx(db);
    if (!tx.begun()) return error(db, "sign out");
    Stmt owner(db, "DELETE FROM console_owner_grants WHERE login_hash = ?");
    owner.bind(1, loginHash);
    Stmt sessions(db, "DELETE FROM console_grants WHERE login_hash = ?");
    sessions.bind(1, loginHash);
    if (!owner.done() || !sessions.done()) return error(db, "sign out");
    return tx.commit() ? Status::Ok() : error(db, "sign out");
  }

  void forgetConsoleOwnersBefore(int64_t now) override {
    Lease db(pool_);
    Stmt s(db, "DELETE FROM console_owner_grants WHERE expires_at <= ?");
    s.bind(1, now);
    (void)s.done();
  }

  std::vector<SessionRecord> sessionsOfOwner(const std::string& owner, int64_t limit) override {
    Lease db(pool_);
    Stmt s(db, std::string(kSessionColumns) + "WHERE owner = ? AND closed = 0 ORDER BY id DESC LIMIT ?");
    s.bind(1, owner).bind(2, limit);
    std::vector<SessionRecord> out;
    while (s.step() == SQLITE_ROW) out.push_back(readSession(s));
    return out;
  }

  bool withdrawRequest(int64_t sessionId, const std::string& requestId) override {
    Lease db(pool_);
    Stmt s(db, "DELETE FROM requests WHERE session_id = ? AND request_id = ? AND state = ?");
    s.bind(1, sessionId).bind(2, requestId).bind(3, int64_t{kQueued});
    return s.done() && sqlite3_changes(db) == 1;
  }

 private:
  // BEGIN IMMEDIATE on construction (waiting, up to the busy timeout, while
  // another connection writes); rolled back unless committed. A caller that
  // finds it not begun writes nothing: its statements would commit one by one.
  class Transaction {
   public:
    explicit Transaction(sqlite3* db)
        : db_(db), begun_(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {}
    ~Transaction() {
      if (begun_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    bool begun() const { return begun_; }
    bool commit() {
      done_ = begun_ && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
      return done_;
    }

   private:
    sqlite3* db_;
    bool begun_;
    bool done_ = false;
  };

  void moveState(int64_t sessionId, State from, State to) {
    Lease db(pool_);
    Stmt s(db, "UPDATE requests SET state = ? WHERE session_id = ? AND state = ?");
    s.bind(1, int64_t{to}).bind(2, sessionId).bind(3, int64_t{from});
    (void)s.done();
  }

  static Status error(sqlite3* db, const char* what) {
    return Status(Code::kInternal, std::string(what) + ": " + sqlite3_errmsg(db));
  }

  Pool pool_;
};

// Enough for the server's workers, its sweep and a held call's look at the
// store at once; calls past that wait for a connection to come back.
constexpr size_t kMaxConnections = 8;

// What every connection of a writing store needs: to wait for the writer
// before it rather than fail, NORMAL sync, and the cascades (the audit
// trail goes with its session).
bool setUpConnection(sqlite3* db, char** message) {
  sqlite3_busy_timeout(db, 5000);
  return sqlite3_exec(db, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, message) ==
         SQLITE_OK;
}

// Brings the file's tables to the newest version, one step per transaction.
// The version is read inside each step's transaction, so two relays opening
// one file at once apply every step once.
Status migrate(sqlite3* db) {
  constexpr int kNewest = static_cast<int>(std::size(kMigrations));
  for (;;) {
    char* message = nullptr;
    auto failed = [&](const char* what) {
      Status s(Code::kUnavailable, std::string(what) + ": " + (message ? message : sqlite3_errmsg(db)));
      sqlite3_free(message);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return s;
    };
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, &message) != SQLITE_OK)
      return failed("cannot update the database");
    int version = 0;
    sqlite3_stmt* read = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version", -1, &read, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(read) == SQLITE_ROW)
      version = sqlite3_column_int(read, 0);
    sqlite3_finalize(read);
    if (version > kNewest) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return Status(Code::kUnavailable, "the database was written by a newer qel-relayd (version " +
                                            std::to_string(version) + ", this one knows " +
                                            std::to_string(kNewest) + ")");
    }
    if (version == kNewest) return sqlite3_exec(db, "COMMIT", nullptr, nullptr, &message) == SQLITE_OK
                                       ? Status::Ok()
                                       : failed("cannot update the database");
    std::string step = std::string(kMigrations[version]) + "INSERT INTO schema_version (version) VALUES (" +
                       std::to_string(version + 1) + ");";
    if (sqlite3_exec(db, step.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      return failed(("cannot update the database to version " + std::to_string(version + 1)).c_str());
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, &message) != SQLITE_OK) return failed("cannot update the database");
  }
}

}  // namespace

Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path) {
  // Create the file private before SQLite opens it with its default mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errnoStatus(path, errno);
  ::close(fd);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    Status failed(Code::kUnavailable, path + ": " + (db ? sqlite3_errmsg(db) : "cannot open"));
    sqlite3_close(db);
    return failed;
  }
  // WAL (kept in the file) with NORMAL sync: a commit survives the relay's own
  // crash or kill; only a power loss can take the last moments' commits with it.
  char* message = nullptr;
  if (sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, &message) != SQLITE_OK ||
      !setUpConnection(db, &message) || sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    Status failed(Code::kUnavailable, path + ": " + (message ? message : "cannot set up the database"));
    sqlite3_free(message);
    sqlite3_close(db);
    return failed;
  }
  if (Status migrated = migrate(db); !migrated.ok()) {
    sqlite3_close(db);
    return Status(migrated.code(), path + ": " + migrated.message());
  }
  auto another = [path]() -> sqlite3* {
    sqlite3* more = nullptr;
    if (sqlite3_open_v2(path.c_str(), &more, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) == SQLITE_OK &&
        setUpConnection(more, nullptr))
      return more;
    sqlite3_close(more);
    return nullptr;
  };
  return std::unique_ptr<Store>(new SqliteStore(db, another, kMaxConnections));
}

Result<std::unique_ptr<Store>> openSqliteStoreForReading(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) return errnoStatus(path, errno);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    Status failed(Code::kUnavailable, path + ": " + (db ? sqlite3_errmsg(db) : "cannot open"));
    sqlite3_close(db);
    return failed;
  }
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Store>(new SqliteStore(db, nullptr, 1));
}

}  // namespace qel::relay
