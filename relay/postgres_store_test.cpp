// The PostgreSQL store's own concerns, on a real server: its schema version,
// a server restart under it, and the password kept out of every text.
#include <gtest/gtest.h>

#include <libpq-fe.h>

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
  EXPECT_TRUE(sql(url_, "SELECT 1 FROM schema_version WHERE version = 1"));

  ASSERT_TRUE(sql(url_, "UPDATE schema_version SET version = 99"));
  Result<std::unique_ptr<Store>> old = openPostgresStore(url_);
  ASSERT_FALSE(old.ok());
  EXPECT_NE(old.status().message().find("version 99, newer than this relay knows"), std::string::npos)
      << old.status().message();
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
  EXPECT_EQ((*store)->takeNextRequest(s.id), std::optional<std::string>("{}"));
  EXPECT_EQ((*store)->queuedRequests(s.id), 0);
  EXPECT_TRUE((*store)->enqueueRequest(s.id, "q2", "{}").ok());
  EXPECT_EQ((*store)->queuedRequests(s.id), 1);
}

TEST_F(PostgresStoreTest, ThePasswordIsInNoText) {
  std::string wrong = url_;
  wrong.replace(wrong.find(pg_->password()), pg_->password().size(), "not-the-password");
  Result<std::unique_ptr<Store>> refused = openPostgresStore(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message().find("not-the-password"), std::string::npos) << refused.status().message();
  EXPECT_NE(refused.status().message().find("***"), std::string::npos) << refused.status().message();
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
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(redactDatabaseUrl(url), want) << url;
}

}  // namespace
}  // namespace qel::relay
