// The audit trail: what the relay records for a session's calls, how it is
// read back (by the service, and by the operator beside a running relay), that
// it goes with its session, and how its texts are bounded and shown.
#include "audit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "audit_report.h"
#include "proto/records.h"
#include "service.h"
#include "sys/text.h"
#include "temp_home.h"
#include "test_device.h"

// Calls name only the fields they set: Call{.body = ..., .remoteAddr = ...}.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qel::relay {
namespace {

using qel::testing::TempHome;
using qel::testing::TestDevice;

constexpr int64_t kNoon = 1765800000;  // 2025-12-15T12:00:00Z

// Each test gets a relay over a fresh SQLite store in a temporary folder, and the service's clock
// reads clock_. Entry times are therefore exact, and a test moves time by changing clock_.
class RelayAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions options;
    options.now = [this] { return clock_; };
    Result<std::unique_ptr<Store>> store = openSqliteStore(dbPath());
    ASSERT_TRUE(store.ok()) << store.status().message();
    relay_ = std::make_unique<RelayService>(std::move(*store), options);
  }
  std::string dbPath() const { return dir_.path("relay.db"); }

  // Builds a host call that the fixture's test device signs over method, path and body at clock_,
  // the same time the relay's now() returns. The five signature fields are copied into c.device.
  Call hostCall(std::string method, std::string path, std::string body, std::string token, std::string addr) {
    Call c{.method = std::move(method), .path = std::move(path), .body = std::move(body), .bearer = std::move(token),
           .remoteAddr = std::move(addr)};
    auto s = device_.sign(c.method, c.path, c.body, std::chrono::system_clock::from_time_t(clock_));
    c.device = {s.deviceId, s.key, s.timestamp, s.nonce, s.signature};
    return c;
  }
  // Registers from `addr`; the code and host token.
  RegisterResp registerFrom(const std::string& addr) {
    Answer a = relay_->registerHost(hostCall(
        "POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"proj"})", "", addr));
    EXPECT_EQ(a.status, 200) << a.body;
    Result<RegisterResp> r = decodeRegisterResp(a.body);
    return r.ok() ? *r : RegisterResp{};
  }
  // Joins with the code from `addr` and returns the agent token. It returns an empty string when
  // the answer is not a JSON object; parsing without exceptions turns a bad answer into a test
  // failure instead of a crash.
  std::string joinFrom(const std::string& code, const std::string& addr, const std::string& userAgent) {
    Answer a = relay_->agentJoin(
        Call{.method = "POST", .body = R"({"code":")" + code + R"("})", .remoteAddr = addr, .userAgent = userAgent});
    EXPECT_EQ(a.status, 200) << a.body;
    nlohmann::json body = nlohmann::json::parse(a.body, nullptr, false);
    return body.is_object() ? body.value("agent_token", "") : "";
  }
  // Looks the session up through a separate read-only store, the way the operator's read does, and
  // gives 0 when the code is unknown.
  int64_t sessionId(const std::string& code) {
    Result<std::unique_ptr<Store>> store = openSqliteStoreForReading(dbPath());
    std::optional<SessionRecord> s = store.ok() ? (*store)->sessionByCode(code) : std::nullopt;
    return s ? s->id : 0;
  }

  TempHome dir_;
  int64_t clock_ = kNoon;
  const TestDevice device_{1};
  std::unique_ptr<RelayService> relay_;
};

TEST_F(RelayAudit, RecordsRegisterJoinResumeAndCloseWithTheirAddressesOldestFirst) {
  RegisterResp host = registerFrom("192.0.2.10");
  ++clock_;
  // The User-Agent carries raw ESC and BEL bytes, to show that the trail stores them unchanged and
  // only auditLine escapes them.
  std::string agentToken = joinFrom(host.code, "198.51.100.7", "qel/1.0 \x1b]0;pwned\x07");
  ++clock_;
  EXPECT_EQ(relay_->resume(hostCall("POST", "/v1/host/resume", "{}", host.hostToken, "192.0.2.11")).status, 200);
  EXPECT_EQ(relay_->close(hostCall("POST", "/v1/host/close", "{}", host.hostToken, "192.0.2.11")).status, 200);
  // A failed join names no session: nothing to record anywhere.
  EXPECT_EQ(relay_->agentJoin(Call{.body = R"({"code":"0000000000"})", .remoteAddr = "203.0.113.5"}).status, 404);

  int64_t id = sessionId(host.code);
  std::vector<AuditEntry> trail = relay_->auditTrail(id);
  ASSERT_EQ(trail.size(), 4u);
  struct Expected {
    std::string_view what;
    std::string address, detail;
    int64_t at;
  };
  const std::string device = "device " + device_.id();
  Result<std::unique_ptr<Store>> reader = openSqliteStoreForReading(dbPath());
  ASSERT_TRUE(reader.ok());
  std::vector<AgentRecord> agents = (*reader)->agentsOfSession(id, 10);
  ASSERT_EQ(agents.size(), 1u);
  const std::string agent = "agent " + agents[0].id;
  // Resume and close share kNoon + 2 because clock_ does not move between them; seq still orders
  // them, as checked below.
  const Expected expected[] = {
      {kAuditRegister, "192.0.2.10", device + ", name proj", kNoon},
      {kAuditJoin, "198.51.100.7", agent + ", user agent qel/1.0 \x1b]0;pwned\x07", kNoon + 1},  // stored as it came
      {kAuditResume, "192.0.2.11", device, kNoon + 2},
      {kAuditClose, "192.0.2.11", "by the host", kNoon + 2},
  };
  for (size_t i = 0; i < trail.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(trail[i].what, expected[i].what);
    EXPECT_EQ(trail[i].address, expected[i].address);
    EXPECT_EQ(trail[i].detail, expected[i].detail);
    EXPECT_EQ(trail[i].at, expected[i].at);
    if (i > 0) {
      EXPECT_GT(trail[i].seq, trail[i - 1].seq);
    }
    // No entry's detail may contain the host token or the agent token that the join handed out.
    for (const std::string& secret : {host.hostToken, agentToken}) {
      EXPECT_EQ(trail[i].detail.find(secret), std::string::npos);
    }
  }

  // The operator reads the same trail from a second connection, the relay's still open.
  std::ostringstream out;
  Status printed = printAuditTrail(dbPath(), toLower(host.code), out);  // codes are typed in any case
  ASSERT_TRUE(printed.ok()) << printed.message();
  // The columns are the time, `what` padded to 16, the address padded to 15, then the detail; the
  // join's control bytes appear as \x1b and \x07.
  EXPECT_EQ(out.str(), "2025-12-15T12:00:00Z  register          192.0.2.10       " + device + ", name proj\n" +
                           "2025-12-15T12:00:01Z  join              198.51.100.7     " + agent + ", user agent qel/1.0 "
                           "\\x1b]0;pwned\\x07\n" +
                           "2025-12-15T12:00:02Z  resume            192.0.2.11       " + device + "\n" +
                           "2025-12-15T12:00:02Z  close             192.0.2.11       by the host\n");
}

TEST_F(RelayAudit, TheTrailIsReadInBoundedPagesAndBoundedEntries) {
  RegisterResp host = registerFrom("192.0.2.10");
  int64_t id = sessionId(host.code);
  // A 5000-byte detail and a 500-byte address are far over kMaxAuditDetail and kMaxAuditAddress,
  // and must come back clipped.
  relay_->audit(id, kAuditConsoleInput, std::string(5000, 'x'), std::string(500, '1'));
  relay_->auditExpired(id, "idle for 30 days");

  // A limit of 1 gives only the register entry; its seq then serves as `after` for the next page.
  std::vector<AuditEntry> first = relay_->auditTrail(id, 0, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].what, kAuditRegister);
  // The limit of a million is clamped to kMaxAuditPage, which still covers the two remaining
  // entries.
  std::vector<AuditEntry> rest = relay_->auditTrail(id, first[0].seq, 1'000'000);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_LE(rest[0].detail.size(), kMaxAuditDetail);
  EXPECT_LE(rest[0].address.size(), kMaxAuditAddress);
  EXPECT_EQ(rest[1].what, kAuditExpire);
  EXPECT_EQ(rest[1].address, "");
  // An empty address shows as "-", padded like any other address.
  EXPECT_EQ(auditLine(rest[1]), "2025-12-15T12:00:00Z  expire            -                idle for 30 days");
  EXPECT_TRUE(relay_->auditTrail(id, rest[1].seq).empty());
  EXPECT_TRUE(relay_->auditTrail(id + 1).empty()) << "another session's trail is its own";
}

TEST_F(RelayAudit, EntriesGoWithTheirSession) {
  RegisterResp kept = registerFrom("192.0.2.1");
  RegisterResp removed = registerFrom("192.0.2.2");
  int64_t keptId = sessionId(kept.code), removedId = sessionId(removed.code);
  ASSERT_EQ(relay_->auditTrail(removedId).size(), 1u);

  // Removing a session's row, as a clean-up of ended sessions does, on a
  // connection of the relay's own settings.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
  // The relay may be holding the database, so this waits up to 5000 ms for the lock instead of
  // failing with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  // SQLite enforces foreign keys only on connections that turn them on, so this connection must do
  // so, like the relay's, for the session's audit rows to go with it.
  std::string sql = "PRAGMA foreign_keys=ON; DELETE FROM sessions WHERE id = " + std::to_string(removedId);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM audit WHERE session_id = ?", -1, &count, nullptr), SQLITE_OK);
  sqlite3_bind_int64(count, 1, removedId);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(count, 0), 0);
  sqlite3_finalize(count);
  sqlite3_close(db);
  EXPECT_EQ(relay_->auditTrail(keptId).size(), 1u);
}

TEST_F(RelayAudit, TheOperatorsReadCreatesNothingAndNamesWhatIsMissing) {
  TempHome empty;
  std::ostringstream out;
  // A store that does not exist must give kNotFound and leave no file behind: the reading open
  // creates nothing.
  Status missing = printAuditTrail(empty.path("relay.db"), "ABCDEFGHJK", out);
  EXPECT_EQ(missing.code(), Code::kNotFound);
  EXPECT_NE(missing.message().find("no relay state"), std::string::npos) << missing.message();
  EXPECT_FALSE(empty.read("relay.db")) << "a read must not leave a store behind";

  registerFrom("192.0.2.1");
  // A well-formed but unused code, a path-like string and an empty string all end as kNotFound
  // with the same message, and nothing is printed.
  for (std::string code : {"ABCDEFGHJK", "../etc", ""}) {
    Status unknown = printAuditTrail(dbPath(), code, out);
    EXPECT_EQ(unknown.code(), Code::kNotFound) << code;
    EXPECT_NE(unknown.message().find("no session with the pairing code"), std::string::npos) << unknown.message();
  }
  EXPECT_EQ(out.str(), "");

  Result<std::unique_ptr<Store>> reading = openSqliteStoreForReading(dbPath());
  ASSERT_TRUE(reading.ok());
  // A store opened for reading rejects writes, so the operator's read leaves the relay's store
  // unchanged.
  EXPECT_FALSE((*reading)->addAuditEntry(1, AuditEntry{.what = "register"}).ok()) << "the reading store writes nothing";
}

TEST(AuditText, ClipsAtCharactersAndShowsControlsEscaped) {
  struct Case {
    std::string in;
    size_t max;
    std::string clipped;
  } clips[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"abcdefghijkl", 10, "abcdefg…"},
      {"aé€€€€", 10, "aé€…"},  // never half a character
      {"abc", 2, ""},
  };
  // Trace for "aé€€€€" with max 10: the bytes are a (1), é (2) and each € (3), so the 15-byte text
  // is too long. The cut at 10 - 3 = 7 falls inside the second €, so it steps back to 6. The
  // result is "aé€" plus "…", 9 bytes.
  for (const Case& c : clips) EXPECT_EQ(clipText(c.in, c.max), c.clipped) << c.in;

  struct Shown {
    std::string in, out;
  } shown[] = {
      {"curl/8.0 (x86_64)", "curl/8.0 (x86_64)"},
      {"naïve 代理", "naïve 代理"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\xc2\x9b" "31m", "\\u{009b}31m"},           // C1 CSI
      {"abc\xe2\x80\xae" "fed", "abc\\u{202e}fed"},  // right-to-left override
      {"zero\xe2\x80\x8bwidth", "zero\\u{200b}width"},
      {"bad \xff\xfe", "bad \\xff\\xfe"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const Shown& s : shown) EXPECT_EQ(shownText(s.in), s.out) << s.in;
}

}  // namespace
}  // namespace qel::relay
