// The PostgreSQL store's own concerns, on a real server: its schema version,
// a server restart under it, and the password kept out of every text.
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pg_connection.h"
#include "postgres_server.h"
#include "store.h"

namespace qel::relay {
namespace {

using qel::testing::PostgresServer;

// Runs one SQL text on `url` as the test's own client; false on an error.
bool sql(const std::string& url, const std::string& text) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQstatus(c) == CONNECTION_OK ? PQexec(c, text.c_str()) : nullptr;
  bool ok = r && (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK);
  PQclear(r);
  PQfinish(c);
  return ok;
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pg_ = PostgresServer::shared();
    if (!pg_) GTEST_SKIP() << PostgresServer::whyNot();
    std::string db = pg_->newDatabase();
    ASSERT_FALSE(db.empty()) << pg_->log();
    url_ = pg_->url(db);
  }

  PostgresServer* pg_ = nullptr;
  std::string url_;
};

TEST_F(PostgresStoreTest, MakesItsSchemaOnceAndRefusesANewerOne) {
  {
    Result<std::unique_ptr<Store>> first = openPostgresStore(url_);
    ASSERT_TRUE(first.ok()) << first.status().message();
    SessionRecord s{.code = "ABCDEFGHJK", .hostTokenHash = "h1", .name = "a"};
    ASSERT_TRUE((*first)->createSession(s).ok());
  }
  // Two relays starting at once on the same database, then a third later: the schema is made once, kept.
  Result<std::unique_ptr<Store>> second = openPostgresStore(url_);
  Result<std::unique_ptr<Store>> third = openPostgresStore(url_);
  ASSERT_TRUE(second.ok() && third.ok());
  EXPECT_TRUE((*third)->sessionByCode("ABCDEFGHJK"));
  EXPECT_TRUE(sql(url_, "SELECT 1 FROM schema_version WHERE version = 4"));

  ASSERT_TRUE(sql(url_, "UPDATE schema_version SET version = 99"));
  Result<std::unique_ptr<Store>> old = openPostgresStore(url_);
  ASSERT_FALSE(old.ok());
  EXPECT_NE(old.status().message().find("version 99, newer than this relay knows"), std::string::npos)
      << old.status().message();
}

TEST_F(PostgresStoreTest, ADatabaseOfTheFirstReleaseIsBroughtUpToDate) {
  // The first release's tables, as it made them, with a session, an answered
  // request and a queued one.
  ASSERT_TRUE(sql(url_, R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE sessions (id BIGSERIAL PRIMARY KEY, code TEXT NOT NULL UNIQUE, host_token_hash TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL, device_key TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, grp TEXT NOT NULL,
  host_info TEXT NOT NULL, owner TEXT NOT NULL, joined BOOLEAN NOT NULL DEFAULT false,
  closed BOOLEAN NOT NULL DEFAULT false, created_at BIGINT NOT NULL);
CREATE INDEX sessions_device ON sessions(device_key) WHERE NOT closed;
CREATE TABLE agent_tokens (token_hash TEXT PRIMARY KEY, session_id BIGINT NOT NULL);
CREATE TABLE requests (seq BIGSERIAL PRIMARY KEY, session_id BIGINT NOT NULL, request_id TEXT NOT NULL,
  state SMALLINT NOT NULL, body TEXT NOT NULL, reply TEXT, UNIQUE(session_id, request_id));
CREATE INDEX requests_queue ON requests(session_id, state, seq);
CREATE TABLE events (session_id BIGINT NOT NULL, seq BIGINT NOT NULL, body TEXT NOT NULL, PRIMARY KEY(session_id, seq));
CREATE TABLE nonces (device_key TEXT NOT NULL, nonce TEXT NOT NULL, ts BIGINT NOT NULL, PRIMARY KEY(device_key, nonce));
CREATE INDEX nonces_ts ON nonces(ts);
CREATE TABLE presence (session_id BIGINT PRIMARY KEY, poll_id BIGINT NOT NULL DEFAULT 0,
  poll_owner TEXT NOT NULL DEFAULT '', host_seen BIGINT NOT NULL DEFAULT 0, agent_seen BIGINT NOT NULL DEFAULT 0);
INSERT INTO sessions (code, host_token_hash, device_id, device_key, name, kind, grp, host_info, owner, created_at)
  VALUES ('ABCDEFGHJK', 'h1', '', '', 'a', '', '', '', '', 1);
INSERT INTO requests (session_id, request_id, state, body, reply) VALUES (1, 'answered', 3, '{}', '{"ok":1}');
INSERT INTO requests (session_id, request_id, state, body) VALUES (1, 'queued', 0, '{"id":"queued"}');
INSERT INTO agent_tokens VALUES ('t1', 1), ('t2', 1);
)sql"));

  Result<std::unique_ptr<Store>> store = openPostgresStore(url_);
  ASSERT_TRUE(store.ok()) << store.status().message();
  Store& s = **store;
  EXPECT_TRUE(sql(url_, "SELECT 1 FROM schema_version WHERE version = 4"));
  std::optional<SessionRecord> session = s.sessionByCode("ABCDEFGHJK");
  ASSERT_TRUE(session);
  EXPECT_GT(session->lastSeenAt, 1000000000) << "a session from before counts as seen when the relay upgraded";
  EXPECT_EQ(s.readReply(session->id, "answered", 50).body, std::optional<std::string>(R"({"ok":1})"));
  EXPECT_EQ(s.takeNextRequest(session->id, "p"), std::optional<std::string>(R"({"id":"queued"})"));
  EXPECT_TRUE(s.addAuditEntry(session->id, {.at = 5, .what = "resume"}).ok());
  EXPECT_EQ(s.auditEntriesAfter(session->id, 0, 10).size(), 1u);
  // Tokens from before keep working and are listed, each with an id of its own.
  EXPECT_EQ(s.sessionOfAgentToken("t1"), std::optional<int64_t>(session->id));
  std::vector<AgentRecord> agents = s.agentsOfSession(session->id, 10);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].id.size(), 16u);
  EXPECT_NE(agents[0].id, agents[1].id);
  EXPECT_EQ(agents[0].joinedAt, 0) << "when it joined is not known";
  EXPECT_EQ(s.revokeAgent(session->id, agents[0].id), AgentRevoke::kRevoked);
  EXPECT_EQ(s.agentsOfSession(session->id, 10).size(), 2u);
}

TEST_F(PostgresStoreTest, ConsoleLinksAreSpentOnceAcrossRelays) {
  Result<std::unique_ptr<Store>> one = openPostgresStore(url_);
  Result<std::unique_ptr<Store>> two = openPostgresStore(url_);
  ASSERT_TRUE(one.ok() && two.ok());
  SessionRecord s{.code = "ABCDEFGHJK", .hostTokenHash = "h1", .name = "a"};
  ASSERT_TRUE((*one)->createSession(s).ok());
  for (int round = 0; round < 20; ++round) {
    std::string link = "link" + std::to_string(round);
    ASSERT_TRUE((*one)->setConsoleLink(s.id, link).ok());
    std::atomic<int> spent{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 4; ++i)
      takers.emplace_back([&, i] {
        if ((i % 2 ? **one : **two).takeConsoleLink(link) == s.id) ++spent;
      });
    for (std::thread& t : takers) t.join();
    EXPECT_EQ(spent.load(), 1) << round;
  }
}

TEST_F(PostgresStoreTest, CarriesOnAfterTheServerRestarts) {
  Result<std::unique_ptr<Store>> store = openPostgresStore(url_, 2);
  ASSERT_TRUE(store.ok()) << store.status().message();
  SessionRecord s{.code = "ABCDEFGHJK", .hostTokenHash = "h1", .name = "a"};
  ASSERT_TRUE((*store)->createSession(s).ok());
  ASSERT_TRUE((*store)->enqueueRequest(s.id, "q1", "{}").ok());

  ASSERT_TRUE(pg_->restart()) << pg_->log();
  // Every pooled connection is stale now; each call still succeeds, single
  // statements and transactions alike, and nothing is done twice.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*store)->sessionByCode("ABCDEFGHJK")) << i;
  EXPECT_EQ((*store)->takeNextRequest(s.id, "p"), std::optional<std::string>("{}"));
  EXPECT_EQ((*store)->queuedRequests(s.id), 0);
  EXPECT_TRUE((*store)->enqueueRequest(s.id, "q2", "{}").ok());
  EXPECT_EQ((*store)->queuedRequests(s.id), 1);
}

TEST_F(PostgresStoreTest, APollLeftByADeadRelayStopsCountingTheHostAsHere) {
  Result<std::unique_ptr<Store>> store = openPostgresStore(url_);
  ASSERT_TRUE(store.ok()) << store.status().message();
  SessionRecord s{.code = "ABCDEFGHJK", .hostTokenHash = "h1", .name = "a"};
  ASSERT_TRUE((*store)->createSession(s).ok());
  // A relay claims the poll at 1000 and is killed holding it: never released.
  ASSERT_TRUE((*store)->claimPoll(s.id, 7, 1000));
  EXPECT_EQ((*store)->presence(s.id, 1030).hostSeen, 1030) << "a poll held now";
  EXPECT_EQ((*store)->presence(s.id, 1000 + 3600).hostSeen, 1000) << "the host was last seen when that poll began";
}

TEST_F(PostgresStoreTest, ThePasswordIsInNoText) {
  std::string wrong = url_;
  wrong.replace(wrong.find(pg_->password()), pg_->password().size(), "not-the-password");
  Result<std::unique_ptr<Store>> refused = openPostgresStore(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().find("not-the-password"), std::string::npos) << refused.status().message();
  EXPECT_NE(refused.status().message().find("***"), std::string::npos) << refused.status().message();
}

TEST(RedactDatabaseUrl, AnUnreadableUrlsErrorKeepsItsPasswordHidden) {
  // libpq quotes the part of a URL it cannot read: here the password, or the whole URL.
  const std::string urls[] = {
      "postgresql://relay:se%zzcret@127.0.0.1:1/qel",
      "postgresql://relay:sec%00ret@127.0.0.1:1/qel",
      "postgresql://relay@127.0.0.1:1/qel?password=se%zzcret",
      "postgresql://relay:secret@[::1/qel",
  };
  for (const std::string& url : urls) {
    Result<std::unique_ptr<Store>> refused = openPostgresStore(url);
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_EQ(refused.status().message().find("cret"), std::string::npos) << refused.status().message();
  }
}

TEST(RedactDatabaseUrl, HidesEveryFormOfPassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"postgresql://relay:s3cret@db.example:5432/qel", "postgresql://relay:***@db.example:5432/qel"},
      {"postgresql://relay:p%40ss@db/qel?sslmode=require", "postgresql://relay:***@db/qel?sslmode=require"},
      {"postgresql://relay:a@b@db/qel", "postgresql://relay:***@db/qel"},
      {"postgresql://relay@db/qel?password=s3cret&sslmode=require",
       "postgresql://relay@db/qel?password=***&sslmode=require"},
      {"postgresql://relay@db/qel", "postgresql://relay@db/qel"},
      {"postgresql://db/qel?application_name=x:y@z", "postgresql://db/qel?application_name=x:y@z"},
      {"host=db password=s3cret dbname=qel", "host=db password=*** dbname=qel"},
      {"postgresql://relay@db/qel?pass%77ord=s3cret&sslmode=require",
       "postgresql://relay@db/qel?pass%77ord=***&sslmode=require"},
      {"postgresql://relay@db/qel?sslmode=require&sslpassword=s3cret",
       "postgresql://relay@db/qel?sslmode=require&sslpassword=***"},
      {"postgresql://relay@db/qel?application_name=password=x", "postgresql://relay@db/qel?application_name=password=x"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(redactDatabaseUrl(url), want) << url;
}

}  // namespace
}  // namespace qel::relay
