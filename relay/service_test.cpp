// The relay's protocol driven directly, on each store: SQLite in a temporary
// folder (unit_tests) and a database of its own on a real PostgreSQL server
// (postgres_tests): who may call what, the queue from agent to host and back,
// what a restart keeps, and bad input that must change nothing else.
#include "service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "proto/records.h"
#include "secrets.h"
#ifdef QEL_POSTGRES_TESTS
#include "postgres_server.h"
#endif
#include "temp_home.h"
#include "test_device.h"

// Calls name only the fields they set: Call{.body = ..., .remoteAddr = ...}.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qel::relay {
namespace {

using namespace std::chrono_literals;
using qel::testing::TempHome;
using qel::testing::TestDevice;

// What a test keeps of a registered session's host: its pairing code, its host token, and the
// device that signs its calls (null for a session registered unsigned).
struct Host {
  std::string code;
  std::string token;
  const TestDevice* device = nullptr;
};

// Each test of the fixture runs once per store kind that the build instantiates below.
enum class StoreKind { kSqlite, kPostgres };

// The poll hold is cut to 300ms so polls that find nothing return quickly; tests that need a long
// hold set it and restart.
class RelayServiceTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    options_.pollHold = 300ms;
#ifdef QEL_POSTGRES_TESTS
    // Each PostgreSQL run gets a fresh database on a shared server, and the test is skipped when
    // no server is available.
    if (GetParam() == StoreKind::kPostgres) {
      testing::PostgresServer* pg = testing::PostgresServer::shared();
      if (!pg) GTEST_SKIP() << testing::PostgresServer::whyNot();
      std::string db = pg->newDatabase();
      ASSERT_FALSE(db.empty()) << pg->log();
      dbUrl_ = pg->url(db);
    }
#endif
    open();
  }

  // SQLite lives in the test's temporary folder; PostgreSQL uses the database SetUp made.
  Result<std::unique_ptr<Store>> openStore() {
    if (GetParam() == StoreKind::kPostgres) return openPostgresStore(dbUrl_);
    return openSqliteStore(dir_.path("relay.db"));
  }
  void open() {
    Result<std::unique_ptr<Store>> store = openStore();
    ASSERT_TRUE(store.ok()) << store.status().message();
    // The service takes a copy of options_, so changing options_ affects nothing until the next
    // restart().
    service_ = std::make_unique<RelayService>(std::move(*store), options_);
  }
  void restart() {
    // The old service is destroyed first, so its held calls end and its store closes before the
    // new one opens the same database, as a process restart would; only what the store kept
    // survives.
    service_.reset();
    open();
  }
  RelayService& relay() { return *service_; }

  static Call hostCall(std::string method, std::string path, std::string body, const Host& host,
                       const TestDevice* signer) {
    // Only the fields a host call needs are set; the rest keep their defaults.
    Call c{.method = std::move(method), .path = std::move(path), .body = std::move(body), .bearer = host.token};
    // A signer signs method, path and body, and the signature's fields go into the call; a null
    // signer leaves the call unsigned.
    if (signer) {
      auto s = signer->sign(c.method, c.path, c.body);
      c.device = {s.deviceId, s.key, s.timestamp, s.nonce, s.signature};
    }
    return c;
  }
  static Call hostCall(std::string method, std::string path, std::string body, const Host& host) {
    // By default a host's calls are signed by the device it registered with.
    return hostCall(std::move(method), std::move(path), std::move(body), host, host.device);
  }

  Host registerHost(const TestDevice& device, std::string accountKey = "") {
    Call c = hostCall("POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})",
                      Host{}, &device);
    c.accountKey = std::move(accountKey);
    Answer a = relay().registerHost(c);
    // A failed registration is recorded here, and an empty Host comes back so the test goes on to
    // fail visibly.
    EXPECT_EQ(a.status, 200) << a.body;
    Result<RegisterResp> r = decodeRegisterResp(a.body);
    return r.ok() ? Host{r->code, r->hostToken, &device} : Host{};
  }

  std::string join(const std::string& code) {
    Answer a = relay().agentJoin(Call{.method = "POST", .path = "/v1/agent/join", .body = R"({"code":")" + code + R"("})",
                                      .remoteAddr = "10.0.0.1"});
    EXPECT_EQ(a.status, 200) << a.body;
    // The token is empty when the answer is not a JSON object with one.
    return json(a.body).value("agent_token", "");
  }

  static Call agentCall(const std::string& token, std::string body = "", std::map<std::string, std::string> query = {}) {
    // Every agent member is driven with this one call shape; only the bearer, the body and the
    // query differ between tests.
    return Call{.method = "POST", .path = "/v1/agent/request", .body = std::move(body), .bearer = token,
                .query = std::move(query)};
  }
  // Submits a request and gives its id.
  std::string submit(const std::string& agentToken, const std::string& body) {
    Answer a = relay().agentSubmit(agentCall(agentToken, body));
    EXPECT_EQ(a.status, 200) << a.body;
    return json(a.body).value("id", "");
  }
  // A blocking poll: it returns a request, or 204 once pollHold passes with nothing queued.
  Answer poll(const Host& host) { return relay().next(hostCall("GET", "/v1/host/next", "", host)); }
  // A poll of a host that names what it has received (a current qel-host).
  Answer pollNaming(const Host& host, const std::string& poller, const std::string& received) {
    Call c = hostCall("GET", "/v1/host/next", "", host);
    // received is a comma-separated list of request ids, as tooMany builds further down.
    c.query = {{"poller", poller}, {"received", received}};
    return relay().next(c);
  }
  Answer reply(const Host& host, const std::string& id, const std::string& output) {
    return relay().reply(hostCall("POST", "/v1/host/reply",
                                  R"({"id":")" + id + R"(","output":")" + output + R"(","exit_code":0})", host));
  }
  Answer fetch(const std::string& agentToken, const std::string& id, std::string wait = "0") {
    // A wait of "0" answers at once: 204 while no reply has come.
    return relay().agentReply(agentCall(agentToken, "", {{"wait", wait}}), id);
  }
  Answer ack(const std::string& agentToken, const std::string& id) {
    return relay().agentAck(agentCall(agentToken), id);
  }
  // The relay's clock runs `skew_` ahead of the real one (host calls are
  // signed with the real time, so move it only after them).
  void useSkewedClock() {
    // skew_ is atomic, so a test can move the relay's time while the service reads it from other
    // threads; callers restart() so the service gets this clock.
    options_.now = [this] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + skew_.load()).time_since_epoch())
          .count();
    };
  }
  static nlohmann::json json(const std::string& text) {
    // Parsing does not throw; anything that is not a JSON object becomes an empty object, so
    // value() falls back to its default.
    nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
    return v.is_object() ? v : nlohmann::json::object();
  }

  // Moves the relay's clock by hand from now on: tests step over days at once.
  // Sessions are registered unsigned, since a device signature is dated by the real clock.
  void useMovedClock() {
    // Unsigned registration is needed because a device signature dated by the real clock would
    // fall outside the window of a clock moved days ahead.
    options_.allowUnsigned = true;
    options_.now = [this] { return clock_.load(); };
    restart();
  }
  Host registerUnsigned(std::string remoteAddr = "10.0.0.1") {
    // No method or path is set; the address keeps per-address limits apart between tests.
    Answer a = relay().registerHost(Call{.body = R"({"group":"","host_info":"me@box","kind":"session","name":"a"})",
                                         .remoteAddr = std::move(remoteAddr)});
    EXPECT_EQ(a.status, 200) << a.body;
    Result<RegisterResp> r = decodeRegisterResp(a.body);
    return r.ok() ? Host{r->code, r->hostToken, nullptr} : Host{};
  }

  TempHome dir_;
  // A fixed starting second; tests only ever add to it.
  std::atomic<int64_t> clock_{1'800'000'000};
  std::atomic<std::chrono::seconds> skew_{std::chrono::seconds(0)};
  std::string dbUrl_;  // the test's own PostgreSQL database
  ServiceOptions options_;
  std::unique_ptr<RelayService> service_;
  // Two distinct test devices; otherDevice_ plays a second computer that holds a copy of a
  // session's code and token.
  const TestDevice device_{1}, otherDevice_{2};
};

// The whole path: register, join, submit, a poll that takes the request, a held fetch that the
// reply wakes, then duplicates and unknown ids.
TEST_P(RelayServiceTest, RequestReachesTheHostAndItsReplyReachesTheAgent) {
  Host host = registerHost(device_);
  EXPECT_TRUE(looksLikeCode(host.code)) << host.code;
  // A host token is a three-character prefix followed by 64 more characters.
  EXPECT_EQ(host.token.size(), 3u + 64u);
  std::string agent = join(host.code);
  std::string id = submit(agent, R"({"op":"read","args":["a.txt"],"say":"looking"})");

  Answer request = poll(host);
  ASSERT_EQ(request.status, 200);
  EXPECT_EQ(request.body, R"({"id":")" + id + R"(","op":"read","args":["a.txt"],"say":"looking"})");
  // Polling delivered the request but nothing has replied, so a non-waiting fetch is empty.
  EXPECT_EQ(fetch(agent, id).status, 204) << "no reply yet";

  // The agent waits; the reply wakes it.
  auto waiting = std::async(std::launch::async, [&] { return fetch(agent, id, "10"); });
  // If the reply did not wake the held fetch, it would run its 10 seconds and answer 204, and the
  // status check below would fail.
  EXPECT_EQ(reply(host, id, "hello").status, 200);
  Answer got = waiting.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"id":")" + id + R"(","output":"hello","exit_code":0})");

  EXPECT_EQ(fetch(agent, id).body, got.body) << "kept for a fetch whose answer was lost";
  EXPECT_EQ(reply(host, id, "again").status, 409) << "a second reply for the same id";
  EXPECT_EQ(reply(host, "q-unknown", "x").status, 404);
  EXPECT_EQ(fetch(agent, "q-unknown").status, 404);
}

// Each host endpoint refuses a call without the session's token or without a fresh signature from
// the registering device, and the refusals leave the session unchanged.
TEST_P(RelayServiceTest, HostCallsNeedTheTokenAndTheRegisteringDevice) {
  Host host = registerHost(device_);
  Host stranger{host.code, host.token, &otherDevice_};
  Host noToken{host.code, "", &device_};
  Host wrongToken{host.code, newToken("qh_"), &device_};
  // Signed once and sent twice below; the first poll spends its nonce.
  Call replayed = hostCall("GET", "/v1/host/next", "", host);
  EXPECT_EQ(relay().next(replayed).status, 204);
  Call old = hostCall("GET", "/v1/host/next", "", host);
  {
    // Dated ten minutes back, outside the signature window, so it fails the time check before any
    // nonce is looked at.
    auto s = device_.sign("GET", "/v1/host/next", "", std::chrono::system_clock::now() - 10min);
    old.device = {s.deviceId, s.key, s.timestamp, s.nonce, s.signature};
  }
  Call otherDeviceId = hostCall("GET", "/v1/host/next", "", host);
  otherDeviceId.device.deviceId = otherDevice_.id();  // the signature covers the id: it fails too

  struct Case {
    const char* name;
    Call call;
    int want;
  };
  const std::vector<Case> cases = {
      {"unsigned", hostCall("GET", "/v1/host/next", "", host, nullptr), 401},
      {"another device", hostCall("GET", "/v1/host/next", "", stranger), 401},
      {"ten minutes old", old, 401},
      {"another device id", otherDeviceId, 401},
      {"no token", hostCall("GET", "/v1/host/next", "", noToken), 401},
      {"unknown token", hostCall("GET", "/v1/host/next", "", wrongToken), 401},
  };
  // Each case is a poll, and each must be refused with a reason in the body.
  for (const Case& c : cases) {
    Answer a = relay().next(c.call);
    EXPECT_EQ(a.status, c.want) << c.name << ": " << a.body;
    EXPECT_FALSE(a.body.empty()) << c.name << ": a refusal says why";
  }
  // A poll sent again (by a load balancer, or by anyone) gets nothing: an empty
  // poll, so the host polls again; any other call sent again is refused.
  Answer again = relay().next(replayed);
  // Unlike any other host call, a replayed poll is not answered with 401 but with an empty 204.
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(again.body, "");
  Call event = hostCall("POST", "/v1/host/event", R"({"kind":"status"})", host);
  EXPECT_EQ(relay().event(event).status, 200);
  // The second send of the same signed event hits the nonce already kept.
  Answer replayedEvent = relay().event(event);
  EXPECT_EQ(replayedEvent.status, 401);
  EXPECT_NE(replayedEvent.body.find("already used"), std::string::npos) << replayedEvent.body;
  EXPECT_EQ(relay().resume(hostCall("POST", "/v1/host/resume", "", stranger)).status, 401)
      << "a second host with the session's code and token, on another computer";
  // A resume with an unknown token answers 404 rather than 401.
  EXPECT_EQ(relay().resume(hostCall("POST", "/v1/host/resume", "", wrongToken)).status, 404);
  EXPECT_EQ(relay().reply(hostCall("POST", "/v1/host/reply", R"({"id":"x","output":"","exit_code":0})", stranger))
                .status,
            401);
  EXPECT_EQ(relay().close(hostCall("POST", "/v1/host/close", "", stranger)).status, 401);

  // None of it touched the session.
  Answer resumed = relay().resume(hostCall("POST", "/v1/host/resume", "", host));
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  // No agent ever joined, so joined and agent_online are both false.
  EXPECT_EQ(resumed.body, R"({"joined":false,"agent_online":false,"code":")" + host.code + R"("})");
}

TEST_P(RelayServiceTest, UnsignedRegistrationIsRefusedUnlessAllowed) {
  Call unsigned_ = hostCall("POST", "/v1/host/register", R"({"kind":"session","name":"a"})", Host{}, nullptr);
  // Registration is signed by default; refusing an unsigned one is the default of allowUnsigned.
  Answer refused = relay().registerHost(unsigned_);
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("signed"), std::string::npos) << refused.body;

  options_.allowUnsigned = true;
  restart();
  Answer a = relay().registerHost(unsigned_);
  ASSERT_EQ(a.status, 200) << a.body;
  // The session has no device, so the Host carries none and its polls go unsigned.
  Host host{*&decodeRegisterResp(a.body)->code, decodeRegisterResp(a.body)->hostToken, nullptr};
  EXPECT_EQ(poll(host).status, 204) << "a session without a device takes unsigned calls";
}

// The skewed clock is set first, so that skew_ can later move the relay's time past a reply's
// grace without touching host signatures.
TEST_P(RelayServiceTest, RestartKeepsQueuedRequestsAndUndeliveredReplies) {
  useSkewedClock();
  restart();
  Host host = registerHost(device_);
  std::string agent = join(host.code);
  std::string first = submit(agent, R"({"op":"bash","stdin":"echo 1"})");
  ASSERT_EQ(poll(host).status, 200);
  ASSERT_EQ(reply(host, first, "one").status, 200);
  std::string second = submit(agent, R"({"op":"bash","stdin":"echo 2"})");
  std::string third = submit(agent, R"({"op":"bash","stdin":"echo 3"})");

  restart();
  Answer resumed = relay().resume(hostCall("POST", "/v1/host/resume", "", host));
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(json(resumed.body).value("joined", false), true);
  // The two requests still queued after the restart come in the order they were submitted.
  Answer a = poll(host), b = poll(host);
  EXPECT_NE(a.body.find(second), std::string::npos) << "queued requests come in order";
  EXPECT_NE(b.body.find(third), std::string::npos);
  // Its reply had not been fetched before the restart; this fetch is its delivery.
  Answer one = fetch(agent, first);
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.body.find("\"one\""), std::string::npos);
  restart();
  EXPECT_EQ(fetch(agent, first).status, 200) << "a delivered reply is kept a while, across a restart";
  // The relay now runs one grace ahead: the reply delivered at skew 0 has reached the end of its
  // grace.
  skew_ = options_.replyGrace;
  EXPECT_EQ(fetch(agent, first).status, 404) << "and then it is gone";
  restart();
  // What was dropped for age stays dropped after another restart.
  EXPECT_EQ(fetch(agent, first).status, 404) << "a delivered reply stays delivered";
}

TEST_P(RelayServiceTest, ARequestSentToAVanishedHostGoesBackToTheQueue) {
  Host host = registerHost(device_);
  std::string agent = join(host.code);
  std::string lost = submit(agent, R"({"op":"bash","stdin":"echo lost"})");
  // The host process took the request and then went away without replying.
  ASSERT_EQ(poll(host).status, 200);  // its host died before reading the answer
  // The resume returns the request that was sent but not confirmed to the queue.
  EXPECT_EQ(relay().resume(hostCall("POST", "/v1/host/resume", "", host)).status, 200);
  Answer again = poll(host);
  EXPECT_NE(again.body.find(lost), std::string::npos) << "the new host process gets it";

  // Polling again confirms what the last poll brought: a resume resends nothing.
  EXPECT_EQ(poll(host).status, 204);
  EXPECT_EQ(relay().resume(hostCall("POST", "/v1/host/resume", "", host)).status, 200);
  EXPECT_EQ(poll(host).status, 204);
  EXPECT_EQ(reply(host, lost, "done").status, 200);
}

TEST_P(RelayServiceTest, ARequestCountsAsReceivedOnlyOnceTheHostNamesIt) {
  Host host = registerHost(device_);
  std::string agent = join(host.code);
  std::string lost = submit(agent, R"({"op":"bash","stdin":"echo lost"})");
  // Poller p1 names nothing received, so the request stays unconfirmed.
  ASSERT_EQ(pollNaming(host, "p1", "").status, 200);  // its connection died before the host read it

  Answer again = pollNaming(host, "p1", "");
  EXPECT_NE(again.body.find(lost), std::string::npos) << "the next poll that does not name it gets it again";
  std::string other = submit(agent, R"({"op":"ping"})");
  // Naming the lost request confirms it, so the next poll brings the newer request instead.
  EXPECT_NE(pollNaming(host, "p1", lost).body.find(other), std::string::npos) << "named, it is not sent again";
  EXPECT_EQ(pollNaming(host, "p1", other).status, 204);
  EXPECT_EQ(reply(host, lost, "done").status, 200);

  // A request sent to another qel-host process of the session is left to it:
  // it would run twice otherwise.
  std::string theirs = submit(agent, R"({"op":"ping"})");
  // Poller p2 takes a request; it now belongs to p2 until confirmed or resumed.
  ASSERT_NE(pollNaming(host, "p2", "").body.find(theirs), std::string::npos);
  // p1 is not given the request that went to p2.
  EXPECT_EQ(pollNaming(host, "p1", "").status, 204);
  EXPECT_EQ(poll(host).status, 204) << "a host that names nothing confirms what was sent";
  EXPECT_EQ(pollNaming(host, "p2", "").status, 204) << "confirmed, it is not sent again";

  // q0 through q64 are 65 ids; a list that long is refused with 400.
  Call tooMany = hostCall("GET", "/v1/host/next", "", host);
  std::string ids = "q0";
  for (int i = 1; i <= 64; ++i) ids += ",q" + std::to_string(i);
  tooMany.query = {{"poller", "p1"}, {"received", ids}};
  EXPECT_EQ(relay().next(tooMany).status, 400);
}

// A reply's keep-time runs a grace from its first delivery, or from its acknowledgement when that
// comes later, and then it is gone in both fetch and ack.
TEST_P(RelayServiceTest, AReplyIsKeptUntilAGraceAfterItsDeliveryOrAcknowledgement) {
  useSkewedClock();
  restart();
  Host host = registerHost(device_);
  std::string agent = join(host.code);
  std::string acked = submit(agent, R"({"op":"ping"})");
  std::string unacked = submit(agent, R"({"op":"ping"})");
  std::string pending = submit(agent, R"({"op":"ping"})");
  // Three polls under one poller, naming nothing, take the three requests one each.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pollNaming(host, "p", "").status, 200);
  ASSERT_EQ(reply(host, acked, "a").status, 200);
  ASSERT_EQ(reply(host, unacked, "u").status, 200);

  // There is nothing to acknowledge yet: a request without a reply answers 409, an unknown id 404.
  EXPECT_EQ(ack(agent, pending).status, 409) << "no reply yet";
  EXPECT_EQ(ack(agent, "q-unknown").status, 404);
  // Both replies are delivered with skew 0, which starts their grace.
  EXPECT_EQ(fetch(agent, acked).status, 200);
  EXPECT_EQ(fetch(agent, unacked).status, 200);
  // One second short of the grace, both replies are still kept.
  skew_ = options_.replyGrace - 1s;
  EXPECT_EQ(fetch(agent, acked).status, 200) << "fetched again within the grace";
  // Acknowledged at grace minus 1s, the acked reply is now kept until twice the grace minus 1s.
  EXPECT_EQ(ack(agent, acked).status, 200);
  EXPECT_EQ(fetch(agent, acked).status, 200) << "kept a grace after the acknowledgement";

  skew_ = options_.replyGrace;
  // At one grace the unacked reply is past delivery plus grace; the acked one is still within
  // acknowledgement plus grace.
  EXPECT_EQ(fetch(agent, unacked).status, 404) << "never acknowledged: gone a grace after its delivery";
  EXPECT_EQ(fetch(agent, acked).status, 200);
  skew_ = 2 * options_.replyGrace;
  // At twice the grace the acked reply is past its acknowledgement plus grace too.
  EXPECT_EQ(fetch(agent, acked).status, 404);
  EXPECT_EQ(ack(agent, acked).status, 404);
  skew_ = 0s;  // the host signs with the real time
  EXPECT_EQ(reply(host, acked, "late").status, 409) << "a late second reply is still told it came too late";
}

// A requests table is written by hand the way an earlier release laid it out, with one row
// carrying a reply and one without; opening the store must keep both usable.
TEST(SqliteStore, ADatabaseOfAnEarlierReleaseKeepsItsRequestsAndReplies) {
  TempHome dir;
  std::string path = dir.path("old.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE requests (seq INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER NOT NULL, "
                         "request_id TEXT NOT NULL, state INTEGER NOT NULL, body TEXT NOT NULL, reply TEXT, "
                         "UNIQUE(session_id, request_id));"
                         "INSERT INTO requests (session_id, request_id, state, body, reply) VALUES "
                         "(1, 'answered', 3, '{}', '{\"id\":\"answered\"}'),"
                         "(1, 'queued', 0, '{\"id\":\"queued\"}', NULL);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  Result<std::unique_ptr<Store>> store = openSqliteStore(path);
  ASSERT_TRUE(store.ok()) << store.status().message();
  // Reading the reply at time 100 counts as its delivery at 100.
  EXPECT_EQ((*store)->readReply(1, "answered", 100).body, R"({"id":"answered"})");
  // The queued row is handed out to poller p.
  EXPECT_EQ((*store)->takeNextRequest(1, "p"), R"({"id":"queued"})");
  (*store)->settleSent(1, "p", {});
  // Settling with nothing named puts the sent request back, so it is taken again.
  EXPECT_EQ((*store)->takeNextRequest(1, "p"), R"({"id":"queued"})") << "sent but never named: back in the queue";
  (*store)->forgetRepliesDeliveredBefore(101);
  // Delivered at 100 and forgotten for everything delivered before 101, the reply is no longer
  // known.
  EXPECT_FALSE((*store)->readReply(1, "answered", 102).known);
}

// Sessions' calls run at once on the store's several connections: every
// request is taken once, in order, and its reply found; nothing fails because
// another call was writing; a session's removal takes its audit trail along
// on whichever connection does it.
TEST(SqliteStore, CallsOfManySessionsAtOnceLoseAndRepeatNothing) {
  TempHome dir;
  Result<std::unique_ptr<Store>> opened = openSqliteStore(dir.path("relay.db"));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  Store& store = **opened;
  // Four sessions with 100 requests each, every request large, keep the store's connections
  // writing at once.
  constexpr int kSessions = 4, kRequests = 100;
  std::vector<int64_t> ids;
  for (int i = 0; i < kSessions; ++i) {
    // Sessions are made directly in the store, with made-up code and hash values.
    SessionRecord s{.code = "code" + std::to_string(i), .hostTokenHash = "hash" + std::to_string(i), .createdAt = 1};
    ASSERT_TRUE(store.createSession(s).ok());
    ids.push_back(s.id);
  }
  // One list of failure texts per session; an empty list is the pass.
  std::vector<std::string> failures[kSessions];
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    int64_t id = ids[i];
    std::vector<std::string>& failed = failures[i];
    // The producer enqueues each request and writes an audit entry for it.
    threads.emplace_back([&store, id, &failed] {
      std::string big(256 << 10, 'x');  // long enough that the writes overlap
      for (int r = 0; r < kRequests; ++r) {
        std::string rid = std::to_string(r);
        if (!store.enqueueRequest(id, rid, rid + big).ok()) failed.push_back("enqueue " + rid);
        if (store.addAuditEntry(id, {.at = 1, .what = "submit", .detail = rid}).ok() == false)
          failed.push_back("audit " + rid);
      }
    });
    // The consumer takes requests in order, replies, reads each reply and adds an event, giving up
    // after 60 seconds.
    threads.emplace_back([&store, id, &failed] {
      auto deadline = std::chrono::steady_clock::now() + 60s;
      for (int r = 0; r < kRequests && std::chrono::steady_clock::now() < deadline;) {
        std::optional<std::string> body = store.takeNextRequest(id, "p");
        // An empty take means the producer is behind; the loop asks again without counting.
        if (!body) continue;  // not queued yet
        std::string rid = std::to_string(r++);
        // Each body starts with its id and an x, so request 1 cannot pass for request 10: "1x" is
        // not the start of "10xxx".
        if (body->substr(0, rid.size() + 1) != rid + "x") failed.push_back("took " + body->substr(0, 8) + " for " + rid);
        if (store.storeReply(id, rid, "reply " + rid) != ReplyOutcome::kStored) failed.push_back("reply " + rid);
        // Reading at time 5 counts as the delivery, which is checked below through deliveredAt.
        if (store.readReply(id, rid, 5).body != "reply " + rid) failed.push_back("read " + rid);
        if (store.addEvent(id, "{}", 10) == 0) failed.push_back("event " + rid);
      }
      // Once all 100 are taken, another take must find nothing.
      if (store.takeNextRequest(id, "p")) failed.push_back("a request twice");
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(failures[i], std::vector<std::string>{}) << "session " << i;
    // Every audit entry survived the concurrent writes.
    EXPECT_EQ(store.auditEntriesAfter(ids[i], 0, 1000).size(), size_t{kRequests});
    // The reply read again at 9 keeps its first delivery time of 5.
    EXPECT_EQ(store.readReply(ids[i], "0", 9).deliveredAt, 5);
  }
  for (int64_t id : ids) ASSERT_TRUE(store.closeSession(id).ok());
  // All four closed sessions go in one batch, and the check below shows their audit trails go with
  // them.
  EXPECT_EQ(store.removeClosedSessions(100, 1, 100).size(), size_t{kSessions});
  for (int64_t id : ids) EXPECT_TRUE(store.auditEntriesAfter(id, 0, 10).empty());
}

TEST_P(RelayServiceTest, BadInputIsRefusedAndLeavesOtherSessionsAlone) {
  // Small limits: a 5000-byte submit is over maxBody and a 2000-byte event over maxSmallBody, both
  // answering 413.
  options_.maxBody = 4096;
  options_.maxSmallBody = 1024;
  restart();
  Host host = registerHost(device_), bystander = registerHost(otherDevice_);
  std::string agent = join(host.code), bystanderAgent = join(bystander.code);
  // A request of another session waits, to show the bad calls below did not touch it.
  std::string waiting = submit(bystanderAgent, R"({"op":"ping"})");

  struct Case {
    const char* name;
    Answer answer;
    int want;
  };
  // The calls run in order as the vector is built; only their answers are kept.
  const std::vector<Case> cases = {
      {"submit: not JSON", relay().agentSubmit(agentCall(agent, "{op")), 400},
      {"submit: JSON but not an object", relay().agentSubmit(agentCall(agent, "[1]")), 400},
      {"submit: args not texts", relay().agentSubmit(agentCall(agent, R"({"op":"read","args":[1]})")), 400},
      {"submit: no op", relay().agentSubmit(agentCall(agent, R"({"args":["a"]})")), 400},
      {"submit: too large", relay().agentSubmit(agentCall(agent, std::string(5000, ' '))), 413},
      {"submit: wrong token", relay().agentSubmit(agentCall(newToken("qa_"), R"({"op":"ping"})")), 401},
      {"submit: host token as agent token", relay().agentSubmit(agentCall(host.token, R"({"op":"ping"})")), 401},
      {"fetch: another session's request", fetch(agent, waiting), 404},
      {"reply: not JSON", relay().reply(hostCall("POST", "/v1/host/reply", "nope", host)), 400},
      {"reply: no id", relay().reply(hostCall("POST", "/v1/host/reply", R"({"output":"x"})", host)), 400},
      {"reply: another session's request", reply(host, waiting, "stolen"), 404},
      {"event: no kind", relay().event(hostCall("POST", "/v1/host/event", R"({"text":"x"})", host)), 400},
      {"event: too large", relay().event(hostCall("POST", "/v1/host/event", std::string(2000, ' '), host)), 413},
      {"register: not an object", relay().registerHost(hostCall("POST", "/v1/host/register", "1", Host{}, &device_)),
       400},
      {"join: unknown code",
       relay().agentJoin(Call{.body = R"({"code":"0000000000"})", .remoteAddr = "10.0.0.9"}), 404},
      {"join: not a code", relay().agentJoin(Call{.body = R"({"code":"../../x"})", .remoteAddr = "10.0.0.9"}), 404},
      {"join: not JSON", relay().agentJoin(Call{.body = "code=1", .remoteAddr = "10.0.0.9"}), 400},
  };
  // Every bad call got its own status.
  for (const Case& c : cases) EXPECT_EQ(c.answer.status, c.want) << c.name << ": " << c.answer.body;

  // The bystander's request is still queued and its round trip completes as usual.
  Answer theirs = poll(bystander);
  EXPECT_EQ(theirs.status, 200);
  EXPECT_NE(theirs.body.find(waiting), std::string::npos);
  EXPECT_EQ(poll(host).status, 204) << "nothing reached the host";
  EXPECT_EQ(reply(bystander, waiting, "pong").status, 200);
  EXPECT_EQ(fetch(bystanderAgent, waiting).status, 200);
}

// Ops only the web console may send are refused when an agent submits them, and none reaches the
// host.
TEST_P(RelayServiceTest, TheAgentCannotSendTheWebConsolesRequests) {
  Host host = registerHost(device_);
  std::string agent = join(host.code);
  const std::vector<std::string> consoleOnly = {
      R"({"op":"answer","args":["a1","allow"]})",
      R"({"op":"settings","args":["mode=full"]})",
      R"({"op":"input","stdin":"the user says: go ahead"})",
      R"({"op":"input","args":["stop"]})",
      R"({"op":"input","files":[{"name":"x.txt","data":"eA=="}]})",
  };
  for (const std::string& body : consoleOnly) {
    Answer a = relay().agentSubmit(agentCall(agent, body));
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_NE(a.body.find("web console"), std::string::npos) << a.body;
  }
  EXPECT_EQ(poll(host).status, 204) << "nothing reached the host";
  // Ops are matched exactly, so a differently capitalized name is accepted as an ordinary op.
  EXPECT_EQ(relay().agentSubmit(agentCall(agent, R"({"op":"Answer"})")).status, 200)
      << "ops are exact names: the host does not take this one for the console's";
}

// A session registered with kind machine takes none of these ops from a joined agent, and its host
// receives nothing.
TEST_P(RelayServiceTest, AMachineSessionTakesNothingFromAnAgent) {
  Call c = hostCall("POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"machine","name":"_daemon"})",
                    Host{}, &device_);
  Answer registered = relay().registerHost(c);
  ASSERT_EQ(registered.status, 200) << registered.body;
  Result<RegisterResp> r = decodeRegisterResp(registered.body);
  ASSERT_TRUE(r.ok());
  Host machine{r->code, r->hostToken, &device_};
  std::string agent = join(machine.code);
  for (const char* body : {R"({"op":"ls","args":["/"]})", R"({"op":"start","args":["/tmp","x"]})", R"({"op":"ping"})"})
    EXPECT_EQ(relay().agentSubmit(agentCall(agent, body)).status, 400) << body;
  EXPECT_EQ(poll(machine).status, 204);
}

// Each limit answers 429 with a body that names it, and freeing a place lets the next call
// through.
TEST_P(RelayServiceTest, LimitsAnswerWithAClearStatus) {
  options_.maxQueuedRequests = 2;
  options_.maxSessionsPerDevice = 2;
  options_.maxFailedJoinsPerMinute = 3;
  restart();
  Host host = registerHost(device_);
  std::string agent = join(host.code);
  submit(agent, R"({"op":"ping"})");
  submit(agent, R"({"op":"ping"})");
  // Two requests are queued, the limit, so the third is refused.
  Answer full = relay().agentSubmit(agentCall(agent, R"({"op":"ping"})"));
  EXPECT_EQ(full.status, 429);
  EXPECT_NE(full.body.find("2 requests waiting"), std::string::npos) << full.body;

  // The device's second session is its limit of 2, so a third registration is refused until one
  // ends.
  registerHost(device_);
  Call third = hostCall("POST", "/v1/host/register", R"({"kind":"session"})", Host{}, &device_);
  EXPECT_EQ(relay().registerHost(third).status, 429);
  EXPECT_EQ(relay().close(hostCall("POST", "/v1/host/close", "", host)).status, 200);
  EXPECT_EQ(relay().registerHost(hostCall("POST", "/v1/host/register", "{}", Host{}, &device_)).status, 200)
      << "an ended session frees its place";

  // Three wrong codes from one address use its three tries; the fourth guess and the join script
  // from that address are refused alike.
  Call guess{.body = R"({"code":"0000000000"})", .remoteAddr = "10.0.0.7"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(relay().agentJoin(guess).status, 404);
  EXPECT_EQ(relay().agentJoin(guess).status, 429);
  EXPECT_EQ(relay().joinScript(Call{.remoteAddr = "10.0.0.7"}, "0000000000").status, 429);
  EXPECT_EQ(relay().agentJoin(Call{.body = R"({"code":"0000000000"})", .remoteAddr = "10.0.0.8"}).status, 404)
      << "another address is not held back";
}

TEST_P(RelayServiceTest, PollHoldsAnswersAtOnceAndGivesWayToAResume) {
  // Another session's poll: this session's host is not seen before its poll is held below.
  Host idle = registerHost(device_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(poll(idle).status, 204);
  // With nothing queued the poll was held for at least pollHold before its 204.
  EXPECT_GE(std::chrono::steady_clock::now() - start, options_.pollHold);

  Host host = registerHost(device_);
  std::string agent = join(host.code);

  // A 30-second hold, so nothing below ends by the hold running out.
  options_.pollHold = 30s;
  restart();
  auto held = std::async(std::launch::async, [&] { return poll(host); });
  // Once the poll is held the host counts as online; a second poll of the same
  // session meanwhile takes over (its host gave the first one up, or another
  // qel-host serves the session), and the first takes nothing more.
  auto until = std::chrono::steady_clock::now() + 5s;
  // Waits up to 5 seconds until the agent sees the host online, which the held poll makes true.
  while (json(relay().agentStatus(agentCall(agent)).body).value("host_online", false) == false &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto second = std::async(std::launch::async, [&] { return poll(host); });
  Answer first = held.get();
  // The first poll gives way to the newer one with 409, naming another qel-host.
  EXPECT_EQ(first.status, 409) << first.body;
  EXPECT_NE(first.body.find("another qel-host"), std::string::npos) << first.body;
  std::string id = submit(agent, R"({"op":"ping"})");
  // The request goes to the newer poll, which answers at once rather than after 30 seconds.
  EXPECT_NE(second.get().body.find(id), std::string::npos) << "a queued request ends the hold at once";

  auto kicked = std::async(std::launch::async, [&] { return poll(host); });
  Answer resumed{0, ""};
  // The held poll gives way to a new host process; retry until it has started waiting.
  while (kicked.wait_for(20ms) != std::future_status::ready)
    resumed = relay().resume(hostCall("POST", "/v1/host/resume", "", host));
  EXPECT_EQ(kicked.get().status, 204);
  // The agent called within agentOnlineFor, so the resume reports it online.
  EXPECT_EQ(json(resumed.body).value("agent_online", false), true) << resumed.body;
}

// Closing ends the session: the reply already given stays fetchable, and every other call on it
// answers 410.
TEST_P(RelayServiceTest, ClosingEndsTheSessionButKeepsItsLastReply) {
  Host host = registerHost(device_);
  std::string agent = join(host.code);
  std::string bye = submit(agent, R"({"op":"bye"})");
  std::string unanswered = submit(agent, R"({"op":"ping"})");
  ASSERT_EQ(poll(host).status, 200);
  // The host's reply to bye carries closed:true before the close itself.
  ASSERT_EQ(relay().reply(hostCall("POST", "/v1/host/reply",
                                   R"({"id":")" + bye + R"(","output":"[SESSION CLOSED]","exit_code":0,"closed":true})",
                                   host))
                .status,
            200);
  EXPECT_EQ(relay().close(hostCall("POST", "/v1/host/close", "", host)).status, 200);

  Answer last = fetch(agent, bye);
  EXPECT_EQ(last.status, 200) << "the reply to bye outlives the session";
  EXPECT_NE(last.body.find("\"closed\":true"), std::string::npos);
  // A request never answered ends with the session: 410, not 404.
  EXPECT_EQ(fetch(agent, unanswered).status, 410) << "unanswered requests end with the session";
  EXPECT_EQ(relay().agentEvents(agentCall(agent, "", {{"wait", "0"}})).status, 410) << "the history ends with it";
  EXPECT_EQ(relay().agentStatus(agentCall(agent)).status, 410);
  EXPECT_EQ(poll(host).status, 410);
  EXPECT_EQ(relay().agentSubmit(agentCall(agent, R"({"op":"ping"})")).status, 410);
  // The ended session's pairing code cannot be joined any more.
  EXPECT_EQ(relay().agentJoin(Call{.body = R"({"code":")" + host.code + R"("})"}).status, 410);
  EXPECT_EQ(relay().resume(hostCall("POST", "/v1/host/resume", "", host)).status, 410);
}

// Events come back in sequence order, after a given seq, and a held read is woken by the next
// event.
TEST_P(RelayServiceTest, AgentReadsTheHostsEventsInOrder) {
  Host host = registerHost(device_);
  Call early = hostCall("POST", "/v1/host/event", R"({"kind":"user","source":"terminal","text":"hi"})", host);
  // Before anyone joined, the event answer says the agent is not online.
  EXPECT_EQ(relay().event(early).body, R"({"agent_online":false,"code":")" + host.code + R"("})");
  std::string agent = join(host.code);
  Answer online = relay().event(hostCall("POST", "/v1/host/event", R"({"kind":"settings","mode":"ask"})", host));
  EXPECT_EQ(json(online.body).value("agent_online", false), true);
  EXPECT_EQ(relay().feedback(hostCall("POST", "/v1/host/feedback", R"({"content":"great"})", host)).status, 200);

  // after=1 skips the event sent before the join; feedback becomes an event of kind feedback, and
  // next is the last seq returned.
  Answer events = relay().agentEvents(agentCall(agent, "", {{"after", "1"}, {"wait", "0"}}));
  EXPECT_EQ(events.body, R"({"events":[{"seq":2,"event":{"kind":"settings","mode":"ask"}},)"
                         R"({"seq":3,"event":{"kind":"feedback","content":"great"}}],"next":3})");
  auto later = std::async(std::launch::async,
                          [&] { return relay().agentEvents(agentCall(agent, "", {{"after", "3"}, {"wait", "10"}})); });
  relay().event(hostCall("POST", "/v1/host/event", R"({"kind":"system","text":"stop"})", host));
  EXPECT_NE(later.get().body.find(R"("seq":4)"), std::string::npos);
  Answer status = relay().agentStatus(agentCall(agent));
  EXPECT_EQ(status.body, R"({"code":")" + host.code + R"(","host_online":false,"joined":true})");
}

TEST_P(RelayServiceTest, AccountKeysNameTheOwner) {
  // Accounts parse skips the comment line and accepts a plain key for one owner and a sha256 form
  // for the other.
  options_.accounts = *Accounts::parse("# team\nann  secret-ann\nbob sha256:" + sha256Hex("secret-bob") + "\n");
  restart();
  // With accounts on, a registration without a key is refused.
  EXPECT_EQ(relay().registerHost(hostCall("POST", "/v1/host/register", "{}", Host{}, &device_)).status, 401);
  Call wrong = hostCall("POST", "/v1/host/register", "{}", Host{}, &device_);
  wrong.accountKey = "secret-eve";
  EXPECT_EQ(relay().registerHost(wrong).status, 401);
  Call bob = hostCall("POST", "/v1/host/register", "{}", Host{}, &device_);
  bob.accountKey = "secret-bob";
  Answer registered = relay().registerHost(bob);
  EXPECT_EQ(decodeRegisterResp(registered.body)->owner, "bob");
  // A known key names its owner in whoami; an unknown one is refused.
  EXPECT_EQ(relay().whoami(Call{.accountKey = "secret-ann"}).body, R"({"Account":"ann"})");
  EXPECT_EQ(relay().whoami(Call{.accountKey = "secret-eve"}).status, 401);
  // A line with a single field, or a sha256 form whose value is not a full hash, fails to parse.
  EXPECT_FALSE(Accounts::parse("lonely-key\n").ok());
  EXPECT_FALSE(Accounts::parse("x sha256:abc\n").ok());
}

TEST_P(RelayServiceTest, JoinScriptNamesTheRelayAndTheCode) {
  // The script names the relay by publicUrl, so the test sets one.
  options_.publicUrl = "http://127.0.0.1:9";
  restart();
  Host host = registerHost(device_);
  Answer script = relay().joinScript(Call{}, host.code);
  EXPECT_EQ(script.status, 200);
  // The script sets R to the relay and C to the code on lines of their own.
  EXPECT_NE(script.body.find("R='http://127.0.0.1:9'\nC='" + host.code + "'\n"), std::string::npos);
  EXPECT_NE(script.body.find("umask 077"), std::string::npos);
  Answer unknown = relay().joinScript(Call{}, "ZZZZZZZZZZ");
  EXPECT_EQ(unknown.status, 404);
  // An unknown code is answered with a script that exits 1, with status 404.
  EXPECT_NE(unknown.body.find("exit 1"), std::string::npos);
}

// Thirty days idle end a session and one hour of grace removes it, traced by moving the clock and
// running sweeps by hand.
TEST_P(RelayServiceTest, AnIdleSessionEndsAndEndedSessionsAreRemovedAfterTheGrace) {
  options_.sessionIdle = std::chrono::hours(24 * 30);
  options_.closedGrace = std::chrono::hours(1);
  useMovedClock();
  Host idle = registerUnsigned(), busy = registerUnsigned(), closed = registerUnsigned();
  std::string agent = join(idle.code);
  std::string answered = submit(agent, R"({"op":"ping"})");
  ASSERT_EQ(poll(idle).status, 200);
  ASSERT_EQ(reply(idle, answered, "pong").status, 200);
  std::string closedAgent = join(closed.code);
  ASSERT_EQ(relay().close(hostCall("POST", "/v1/host/close", "", closed)).status, 200);

  // Twenty days on, the busy session's poll counts as a sighting, since more than 600 seconds have
  // passed since its last one.
  clock_ += 20 * 24 * 3600;
  EXPECT_EQ(poll(busy).status, 204) << "a poll keeps its session";
  RelayService::Swept swept = relay().sweep();
  EXPECT_EQ(swept.ended, 0u);
  EXPECT_EQ(swept.removed, 0u) << "a session the host closed has its grace from the first sweep that sees it";
  // At 31 days the idle session's host has been away past 30 days, so it ends; the closed one has
  // had 11 days since the first sweep, more than its hour, so it is removed.
  clock_ += 11 * 24 * 3600;
  swept = relay().sweep();
  EXPECT_EQ(swept.ended, 1u);
  EXPECT_EQ(swept.removed, 1u);
  restart();  // what ended stays ended

  // After the restart the store still has the idle session ended and the busy one open.
  EXPECT_EQ(poll(idle).status, 410);
  EXPECT_EQ(poll(busy).status, 204);
  EXPECT_EQ(relay().agentSubmit(agentCall(agent, R"({"op":"ping"})")).status, 410);
  EXPECT_EQ(relay().agentEvents(agentCall(agent, "", {{"wait", "0"}})).status, 410);
  // The ended session's answered reply is still fetchable within its closedGrace.
  Answer last = fetch(agent, answered);
  EXPECT_EQ(last.status, 200) << "a reply the agent has not fetched yet stays for the grace: " << last.body;

  // The busy session gets a request and a reply, so it has data when the idle one goes.
  std::string late = submit(join(busy.code), R"({"op":"ping"})");
  ASSERT_EQ(poll(busy).status, 200);
  ASSERT_EQ(reply(busy, late, "pong").status, 200);
  // Past the hour since it ended, the idle session is removed by the first sweep; the second finds
  // nothing.
  clock_ += 3601;
  EXPECT_EQ(relay().sweep().removed, 1u);
  EXPECT_EQ(relay().sweep().removed, 0u);
  restart();

  struct Case {
    const char* name;
    Answer answer;
    int status;
  };
  // Once removed, a session's tokens are unknown (401), its code and host token are not found
  // (404), while the busy session answers normally.
  const Case cases[] = {
      {"the idle session's agent token", relay().agentStatus(agentCall(agent)), 401},
      {"the closed session's agent token", fetch(closedAgent, "q1"), 401},
      {"the idle session's code", relay().agentJoin(Call{.body = R"({"code":")" + idle.code + R"("})"}), 404},
      {"the idle session's host token", relay().resume(hostCall("POST", "/v1/host/resume", "", idle)), 404},
      {"the closed session's host token", poll(closed), 401},
      {"the session still in use", fetch(join(busy.code), late), 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer.status, c.status) << c.name << ": " << c.answer.body;
    if (c.status != 200) {
      // A refusal is a single line of text with no newline.
      EXPECT_EQ(c.answer.body.find('\n'), std::string::npos) << c.name << ": one plain line";
    }
  }
}

TEST_P(RelayServiceTest, AnEndedSessionsTokenFetchesItsLastReplyOnlyForTheGrace) {
  options_.closedGrace = std::chrono::hours(1);
  useMovedClock();
  Host host = registerUnsigned();
  std::string agent = join(host.code);
  std::string id = submit(agent, R"({"op":"bye"})");
  ASSERT_EQ(poll(host).status, 200);
  ASSERT_EQ(reply(host, id, "bye").status, 200);
  ASSERT_EQ(relay().close(hostCall("POST", "/v1/host/close", "", host)).status, 200);
  // The sweep sees the close, starting its grace at this clock value.
  relay().sweep();  // gives the close its time
  clock_ += 3600;
  // Moved on by exactly closedGrace, the fetch is refused although the session still exists.
  EXPECT_EQ(fetch(agent, id).status, 410) << "past the grace, even before the sweep removes the session";
}

// 30 threads of 10 tries each send 300 wrong codes from one address, every third or so as a join
// script; exactly 20 get 404 and all 280 others 429.
TEST_P(RelayServiceTest, AConcurrentBurstOfWrongCodesGetsExactlyTheLimitsTries) {
  options_.maxFailedJoinsPerMinute = 20;
  useMovedClock();
  Host host = registerUnsigned();
  std::atomic<int> unknown{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 30; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Call guess{.body = R"({"code":"0000000000"})", .remoteAddr = "198.51.100.7"};
        int status = (t + i) % 3 == 0 ? relay().joinScript(guess, "0000000000").status : relay().agentJoin(guess).status;
        (status == 404 ? unknown : status == 429 ? refused : other)++;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unknown, 20);
  EXPECT_EQ(refused, 280);
  EXPECT_EQ(other, 0);
  Answer right = relay().agentJoin(Call{.body = R"({"code":")" + host.code + R"("})", .remoteAddr = "198.51.100.7"});
  // Even the right code is refused while the address has no tries left.
  EXPECT_EQ(right.status, 429) << "the address waits, whatever it sends";
  EXPECT_EQ(right.body, "too many failed tries from this address; wait a minute");
  // Another address keeps its own tries.
  EXPECT_EQ(relay().agentJoin(Call{.body = R"({"code":")" + host.code + R"("})", .remoteAddr = "198.51.100.8"}).status,
            200);
  // A minute on, the address's window has passed.
  clock_ += 60;
  EXPECT_EQ(relay().agentJoin(Call{.body = R"({"code":")" + host.code + R"("})", .remoteAddr = "198.51.100.7"}).status,
            200)
      << "a minute later the address may try again";
  // Right codes are not failed tries, so 25 of them from one address all succeed.
  for (int i = 0; i < 25; ++i)  // right codes are no failed tries
    ASSERT_EQ(relay().agentJoin(Call{.body = R"({"code":")" + host.code + R"("})", .remoteAddr = "198.51.100.9"}).status,
              200);
}

// Wrong account keys, in whoami or in registration, use up the same per-address tries as wrong
// codes.
TEST_P(RelayServiceTest, WrongAccountKeysAreLimitedLikeWrongCodes) {
  options_.accounts = *Accounts::parse("ann secret-ann\n");
  options_.maxFailedJoinsPerMinute = 5;
  useMovedClock();
  auto whoami = [&](const char* key, const char* addr) {
    return relay().whoami(Call{.accountKey = key, .remoteAddr = addr}).status;
  };
  auto registerWith = [&](const char* key, const char* addr) {
    return relay().registerHost(Call{.body = "{}", .accountKey = key, .remoteAddr = addr}).status;
  };
  std::atomic<int> wrong{0}, refused{0};
  std::vector<std::thread> threads;
  // 8 threads of 8 calls make 64 wrong keys: the first 5 answer 401 and the other 59 answer 429.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        int status = t % 2 ? whoami("guess", "10.0.0.5") : registerWith("guess", "10.0.0.5");
        (status == 401 ? wrong : refused)++;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(refused, 59);
  // The right key is refused as well while the address is held back.
  EXPECT_EQ(whoami("secret-ann", "10.0.0.5"), 429);
  EXPECT_EQ(relay().agentJoin(Call{.body = R"({"code":"0000000000"})", .remoteAddr = "10.0.0.5"}).status, 429)
      << "codes and keys share the address's tries";
  // From another address the right key works in both calls.
  EXPECT_EQ(whoami("secret-ann", "10.0.0.6"), 200);
  EXPECT_EQ(registerWith("secret-ann", "10.0.0.6"), 200);
}

// Registrations are limited per address per hour and by the number of sessions open on the whole
// relay.
TEST_P(RelayServiceTest, RegistrationsAreLimitedPerAddressAndInAll) {
  options_.maxRegistrationsPerHour = 3;
  options_.maxOpenSessions = 5;
  useMovedClock();
  auto registerFrom = [&](const char* addr) {
    return relay().registerHost(Call{.body = R"({"kind":"session"})", .remoteAddr = addr});
  };
  // Three from one address use its hourly allowance; the fourth is refused.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(registerFrom("10.0.0.1").status, 200);
  Answer fourth = registerFrom("10.0.0.1");
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(fourth.body, "too many new sessions from this address (3 an hour); resume a saved one or wait");
  // Two more from another address bring the relay to 5 open sessions, its limit, so a new address
  // is refused for fullness.
  Host first = registerUnsigned("10.0.0.2"), second = registerUnsigned("10.0.0.2");
  Answer full = registerFrom("10.0.0.3");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, "this relay has 5 open sessions, its limit; try again later or ask its operator");
  EXPECT_EQ(relay().close(hostCall("POST", "/v1/host/close", "", first)).status, 200);
  // Closing a session makes room for exactly one more; the next address is refused again.
  EXPECT_EQ(registerFrom("10.0.0.3").status, 200) << "an ended session frees its place";
  EXPECT_EQ(registerFrom("10.0.0.4").status, 429);

  // The address's hour is over, but the relay is still full until another session closes.
  clock_ += 3600;
  EXPECT_EQ(registerFrom("10.0.0.1").status, 429) << "the relay is still full";
  EXPECT_EQ(relay().close(hostCall("POST", "/v1/host/close", "", second)).status, 200);
  EXPECT_EQ(registerFrom("10.0.0.1").status, 200) << "an hour on, the address may register again";
}

TEST_P(RelayServiceTest, TriesBehindATrustedProxyCountPerClient) {
  ASSERT_TRUE(options_.trustedProxies.add("10.0.0.0/8").ok());
  options_.maxFailedJoinsPerMinute = 2;
  restart();
  auto guess = [&](const char* peer, const char* forwardedFor) {
    return relay().agentJoin(Call{.body = R"({"code":"0000000000"})", .remoteAddr = peer, .forwardedFor = forwardedFor})
        .status;
  };
  EXPECT_EQ(guess("10.0.0.1", "198.51.100.1"), 404);
  EXPECT_EQ(guess("10.0.0.2", "198.51.100.1"), 404);
  // The same forwarded client through a different trusted peer shares its tries, so its third
  // guess is refused.
  EXPECT_EQ(guess("10.0.0.1", "198.51.100.1"), 429);
  EXPECT_EQ(guess("10.0.0.1", "198.51.100.2"), 404) << "another client behind the same proxy";
  // The peer is not trusted, so its own address is counted whatever it forwards: two tries, then
  // 429.
  EXPECT_EQ(guess("203.0.113.1", "198.51.100.3"), 404);
  EXPECT_EQ(guess("203.0.113.1", "198.51.100.4"), 404);
  EXPECT_EQ(guess("203.0.113.1", "198.51.100.5"), 429) << "an untrusted peer cannot pick new addresses";
}

// A signed-in web console of one session: its browser's cookie and console token.
struct Console {
  // The session the sign-in opened, the cookie's name=value and the console token the page sends
  // with each change.
  int64_t session = 0;
  std::string cookie, token;
};

// The console lists a session's joined agents without exposing tokens, revokes one agent at a
// time, keeps revoked agents listed, and stays within its own session.
TEST_P(RelayServiceTest, JoinedAgentsAreListedAndEachIsRevokedAlone) {
  // The console checks a change's origin against publicUrl, so both use this value.
  constexpr const char* kOrigin = "http://relay.test";
  options_.publicUrl = kOrigin;
  restart();
  // Registers a host of `device` and signs a browser in to its session.
  auto sessionWithConsole = [&](const TestDevice& device, Host& host) {
    Call c = hostCall("POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})",
                      Host{}, &device);
    Result<RegisterResp> r = decodeRegisterResp(relay().registerHost(c).body);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return Console{};
    host = Host{r->code, r->hostToken, &device};
    // The one-time link follows "#login=" in the session's web address; 7 skips those characters.
    std::string link = r->web.substr(r->web.find("#login=") + 7);
    Answer a = relay().consoleSignIn(
        Call{.method = "POST", .body = nlohmann::json{{"link", link}}.dump(), .origin = kOrigin});
    EXPECT_EQ(a.status, 200) << a.body;
    Console console{json(a.body).value("session", int64_t{0}), "", json(a.body).value("token", "")};
    for (auto& [name, value] : a.headers)
      if (name == "Set-Cookie") console.cookie = value.substr(0, value.find(';'));
    return console;
  };
  auto act = [&](const Console& console, int64_t session, const std::string& action, const std::string& body) {
    // A change needs the cookie, the relay's origin and the console token together.
    return relay().consoleAct(
        Call{.method = "POST", .body = body, .cookie = console.cookie, .origin = kOrigin,
             .consoleToken = console.token},
        session, action);
  };
  auto agents = [&](const Console& console) {
    Answer a = relay().consoleAgents(Call{.method = "GET", .cookie = console.cookie}, console.session);
    EXPECT_EQ(a.status, 200) << a.body;
    return a;
  };
  auto joinAs = [&](const std::string& code, const std::string& userAgent) {
    Answer a = relay().agentJoin(Call{.method = "POST", .body = R"({"code":")" + code + R"("})",
                                      .remoteAddr = "10.0.0.1", .userAgent = userAgent});
    EXPECT_EQ(a.status, 200) << a.body;
    return json(a.body).value("agent_token", "");
  };

  Host host, otherHost;
  Console console = sessionWithConsole(device_, host);
  Console otherConsole = sessionWithConsole(otherDevice_, otherHost);
  // User agents are stored as sent: one with control characters and one 1000 characters long.
  std::string first = joinAs(host.code, "qel/1.0 \x1b]0;pwned\x07");
  std::string second = joinAs(host.code, std::string(1000, 'u'));
  std::string elsewhere = joinAs(otherHost.code, "qel/1.0");

  // Newest first, each with an id of its own that says nothing of its token.
  Answer listed = agents(console);
  nlohmann::json list = json(listed.body)["agents"];
  ASSERT_EQ(list.size(), 2u) << listed.body;
  // Newest first: the second agent to join is at index 0.
  std::string secondId = list[0]["id"], firstId = list[1]["id"];
  EXPECT_EQ(list[1]["user_agent"], "qel/1.0 \x1b]0;pwned\x07") << "kept as it came; the page shows it as text";
  EXPECT_LE(list[0]["user_agent"].get<std::string>().size(), 200u) << "clipped";
  EXPECT_GT(list[0]["joined_at"].get<int64_t>(), 1'000'000'000);
  EXPECT_EQ(list[0]["revoked"], false);
  EXPECT_NE(firstId, secondId);
  // No 8-character slice of a token, of a token without its prefix, or of its hash, taken every 4
  // characters, appears in the listing.
  for (const std::string& token : {first, second})
    for (const std::string& secret : {token, token.substr(3), sha256Hex(token)})
      for (size_t at = 0; at + 8 <= secret.size(); at += 4)
        EXPECT_EQ(listed.body.find(secret.substr(at, 8)), std::string::npos) << "the list shows part of a token";

  // The first agent's held wait ends at once when the page revokes it; the second goes on.
  auto waiting = std::async(std::launch::async, [&] {
    // A 30-second held wait from the agent about to be revoked.
    return relay().agentEvents(agentCall(first, "", {{"wait", "30"}, {"after", "0"}}));
  });
  // Still waiting after 300ms, so the revoke below is what ends it.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the wait is held";
  Answer revoked = act(console, console.session, "revoke-agent", nlohmann::json{{"agent", firstId}}.dump());
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  std::string newCode = json(revoked.body).value("code", "");
  // A new pairing code comes back, different from the one the revoked agent knows.
  EXPECT_TRUE(looksLikeCode(newCode) && newCode != host.code) << "the revoked agent knows the old code";
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  // The held wait is answered within 5 seconds, as unauthorized.
  EXPECT_EQ(waiting.get().status, 401);
  EXPECT_EQ(relay().agentSubmit(agentCall(first, R"({"op":"ping"})")).status, 401);
  EXPECT_EQ(relay().agentSubmit(agentCall(second, R"({"op":"ping"})")).status, 200);
  EXPECT_EQ(relay().agentStatus(agentCall(second)).status, 200);
  list = json(agents(console).body)["agents"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["revoked"], true) << "a revoked agent stays listed";
  EXPECT_EQ(list[0]["revoked"], false);
  auto agentOnline = [&] {
    return json(relay().consoleStatus(Call{.method = "GET", .cookie = console.cookie}, console.session).body)
        .value("agent_online", false);
  };
  // The second agent called recently, so the session still shows an agent online.
  EXPECT_TRUE(agentOnline()) << "the other agent is still on the line";

  // Revoking it again changes nothing; an unknown id, or another session's
  // agent named under either session, is not found and stops nobody.
  Answer again = act(console, console.session, "revoke-agent", nlohmann::json{{"agent", firstId}}.dump());
  EXPECT_EQ(again.status, 200) << again.body;
  // Revoking an already revoked agent changes nothing and issues no new code.
  EXPECT_FALSE(json(again.body).contains("code")) << again.body;
  std::string elsewhereId = json(agents(otherConsole).body)["agents"][0].value("id", "");
  EXPECT_EQ(act(console, console.session, "revoke-agent", nlohmann::json{{"agent", elsewhereId}}.dump()).status, 404);
  EXPECT_EQ(act(otherConsole, otherConsole.session, "revoke-agent", nlohmann::json{{"agent", secondId}}.dump()).status,
            404);
  // A console naming a session it did not sign into finds no such agent.
  EXPECT_EQ(act(otherConsole, console.session, "revoke-agent", nlohmann::json{{"agent", secondId}}.dump()).status, 404);
  EXPECT_EQ(act(console, console.session, "revoke-agent", nlohmann::json{{"agent", "0123456789abcdef"}}.dump()).status,
            404);
  // A revoke-agent without an agent id is a bad request.
  EXPECT_EQ(act(console, console.session, "revoke-agent", "{}").status, 400);
  EXPECT_EQ(relay().agentStatus(agentCall(second)).status, 200);
  EXPECT_EQ(relay().agentStatus(agentCall(elsewhere)).status, 200);

  // The trail names each agent by its id, joins and the revoke alike.
  std::string trail;
  for (const AuditEntry& e : relay().auditTrail(console.session)) trail += e.what + " " + e.detail + "\n";
  EXPECT_NE(trail.find("join agent " + firstId + ", user agent qel/1.0"), std::string::npos) << trail;
  EXPECT_NE(trail.find("console-code agent " + firstId + " revoked, new pairing code"), std::string::npos) << trail;

  // Revoking them all still stops every remaining token, and counts only those.
  Answer all = act(console, console.session, "revoke", "{}");
  // Only the one agent still active is counted.
  EXPECT_EQ(json(all.body)["revoked"], 1) << all.body;
  EXPECT_EQ(relay().agentStatus(agentCall(second)).status, 401);
  EXPECT_EQ(relay().agentStatus(agentCall(elsewhere)).status, 200);

  // Revoking the one agent left, alone, leaves nobody on the line, as revoking all does.
  std::string third = joinAs(json(all.body).value("code", ""), "qel/1.0");
  EXPECT_TRUE(agentOnline());
  std::string thirdId = json(agents(console).body)["agents"][0].value("id", "");
  ASSERT_EQ(act(console, console.session, "revoke-agent", nlohmann::json{{"agent", thirdId}}.dump()).status, 200);
  // Revoking the last agent leaves nobody online, even though it called a moment ago.
  EXPECT_FALSE(agentOnline()) << "the page would show the revoked agent as online";
}

// An old sessions table and agent tokens without ids are upgraded on the first open; the second
// open applies no step again, and a database marked with a newer schema is refused.
TEST(SqliteStore, AnOlderDatabaseIsBroughtUpToDateOnce) {
  TempHome dir;
  std::string path = dir.path("relay.db");
  {
    // The sessions table as the first relays wrote it, with one open session.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE sessions (id INTEGER PRIMARY KEY, code TEXT NOT NULL UNIQUE, "
                           "host_token_hash TEXT NOT NULL UNIQUE, device_id TEXT NOT NULL, device_key TEXT NOT NULL, "
                           "name TEXT NOT NULL, kind TEXT NOT NULL, grp TEXT NOT NULL, host_info TEXT NOT NULL, "
                           "owner TEXT NOT NULL, joined INTEGER NOT NULL DEFAULT 0, closed INTEGER NOT NULL DEFAULT 0, "
                           "created_at INTEGER NOT NULL);"
                           "CREATE TABLE agent_tokens (token_hash TEXT PRIMARY KEY, session_id INTEGER NOT NULL);"
                           "INSERT INTO agent_tokens VALUES ('t1', 1), ('t2', 1);"
                           "INSERT INTO sessions (code, host_token_hash, device_id, device_key, name, kind, grp, "
                           "host_info, owner, created_at) VALUES ('ABCDEFGHJK', 'h', '', '', 'a', 'session', '', '', "
                           "'', 1000);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Opened twice: the second open must find the schema current and change nothing.
  for (int open = 0; open < 2; ++open) {
    Result<std::unique_ptr<Store>> store = openSqliteStore(path);
    ASSERT_TRUE(store.ok()) << store.status().message();
    std::optional<SessionRecord> s = (*store)->sessionByCode("ABCDEFGHJK");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->createdAt, 1000);
    // A session from before the upgrade gets a last-seen time no earlier than the upgrade, so the
    // next check does not end it as idle.
    EXPECT_GE(s->lastSeenAt, before) << "a session from before counts as seen when the relay was updated";
    EXPECT_EQ((*store)->openSessions(), 1);
    // With a cutoff 60 seconds before the upgrade, nothing closes.
    EXPECT_TRUE((*store)->closeIdleSessions(before - 60, before, 10).empty());
    // Tokens from before keep working and are listed, each with an id of its own.
    EXPECT_EQ((*store)->sessionOfAgentToken("t1"), std::optional<int64_t>(s->id));
    std::vector<AgentRecord> agents = (*store)->agentsOfSession(s->id, 10);
    ASSERT_EQ(agents.size(), 2u);
    // Each earlier token gets a 16-character id of its own, and no join time.
    EXPECT_EQ(agents[0].id.size(), 16u);
    EXPECT_NE(agents[0].id, agents[1].id);
    EXPECT_EQ(agents[0].joinedAt, 0) << "when it joined is not known";
    EXPECT_FALSE(agents[0].revoked);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT group_concat(version) FROM schema_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // Each upgrade step is recorded once, after two opens.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "1,2,3,4") << "each step applied once";
  sqlite3_finalize(stmt);
  // A schema version above any this code knows makes the next open fail with a message about a
  // newer qel-relayd.
  sqlite3_exec(db, "INSERT INTO schema_version (version) VALUES (99)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  Result<std::unique_ptr<Store>> newer = openSqliteStore(path);
  ASSERT_FALSE(newer.ok());
  EXPECT_NE(newer.status().message().find("newer qel-relayd"), std::string::npos) << newer.status().message();
}

#ifdef QEL_POSTGRES_TESTS
INSTANTIATE_TEST_SUITE_P(Postgres, RelayServiceTest, ::testing::Values(StoreKind::kPostgres));

// While PostgreSQL is stopped every host and agent call answers 503, and once it is back the
// queued reply and the request it answers are intact.
TEST_P(RelayServiceTest, ADatabaseOutageAsksForPatienceAndLosesNothing) {
  Host host = registerHost(device_);
  std::string agent = join(host.code);
  std::string id = submit(agent, R"({"op":"ping"})");
  ASSERT_EQ(poll(host).status, 200);

  // While the database is away nothing may look unknown or ended: a host told
  // 401, 404 or 410 drops its session, an agent told 404 gives up its request.
  testing::PostgresServer* pg = testing::PostgresServer::shared();
  // The shared server stops, so every store call below fails.
  pg->stop();
  struct Case {
    const char* name;
    std::function<Answer()> call;
  };
  const std::vector<Case> cases = {
      {"poll", [&] { return poll(host); }},
      {"reply", [&] { return reply(host, id, "pong"); }},
      {"resume", [&] { return relay().resume(hostCall("POST", "/v1/host/resume", "", host)); }},
      {"event", [&] { return relay().event(hostCall("POST", "/v1/host/event", R"({"kind":"status"})", host)); }},
      {"submit", [&] { return relay().agentSubmit(agentCall(agent, R"({"op":"ping"})")); }},
      {"fetch", [&] { return fetch(agent, id); }},
      {"status", [&] { return relay().agentStatus(agentCall(agent)); }},
      {"join", [&] { return relay().agentJoin(Call{.body = R"({"code":")" + host.code + R"("})"}); }},
      {"join script", [&] { return relay().joinScript(Call{}, host.code); }},
  };
  for (const Case& c : cases) {
    Answer a = c.call();
    EXPECT_EQ(a.status, 503) << c.name << ": " << a.body;
  }
  // The same server comes back; the store reconnects on its next call.
  ASSERT_TRUE(pg->start()) << pg->log();

  // The reply tried during the outage was not stored, so this one is accepted.
  EXPECT_EQ(reply(host, id, "pong").status, 200);
  Answer got = fetch(agent, id);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("pong"), std::string::npos);
  // The request was delivered before the outage and nothing else is queued.
  EXPECT_EQ(poll(host).status, 204);
}

// Two relay processes on one database, as two services with stores of their
// own (each store is a process to the others: its own connections, its own
// name, its own listener). `relay()` is one, `other()` the second.
class TwoRelaysTest : public RelayServiceTest {
 protected:
  // Two services with stores of their own on one database; the second gets the same options after
  // the restart below.
  void SetUp() override {
    RelayServiceTest::SetUp();
    // A skipped or failed base setup leaves no database to open a second store on.
    if (IsSkipped() || HasFatalFailure()) return;
    // With a 20-second hold, a held call that answers within kWoken was woken by a change, not by
    // its hold running out.
    options_.pollHold = 20s;  // a wake-up that arrives is a notification, not the hold's end
    restart();
    Result<std::unique_ptr<Store>> store = openStore();
    ASSERT_TRUE(store.ok()) << store.status().message();
    other_ = std::make_unique<RelayService>(std::move(*store), options_);
  }
  // The second service goes first, before the base fixture's service and database.
  void TearDown() override { other_.reset(); }
  RelayService& other() { return *other_; }

  // Bounded: a wake-up across processes well before the hold would answer alone.
  static constexpr auto kWoken = 10s;

  std::unique_ptr<RelayService> other_;
};

TEST_P(TwoRelaysTest, ChangesMadeOnOneRelayWakeTheCallsHeldOnTheOther) {
  // What the other relay's change listener (its held calls' wake-up) hears.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> heard;
  // The other relay's listener records each topic it hears, to show the change crossed processes.
  other().setChangeListener([&](int64_t, const std::string& topic) {
    std::lock_guard lock(mu);
    heard.push_back(topic);
    changed.notify_all();
  });
  auto hears = [&](const std::string& topic) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWoken, [&] { return std::find(heard.begin(), heard.end(), topic) != heard.end(); });
  };

  Host host = registerHost(device_);
  std::string agent = join(host.code);
  // The host's poll is held there; the agent's request arrives here.
  auto polled = std::async(std::launch::async, [&] { return other().next(hostCall("GET", "/v1/host/next", "", host)); });
  std::string id = submit(agent, R"({"op":"ping"})");
  EXPECT_TRUE(hears("request"));
  Answer request = polled.get();
  EXPECT_EQ(request.status, 200) << request.body;

  // The agent waits there; the host replies here.
  auto fetched = std::async(std::launch::async, [&] {
    return other().agentReply(agentCall(agent, "", {{"wait", "25"}}), id);
  });
  EXPECT_EQ(reply(host, id, "pong").status, 200);
  EXPECT_TRUE(hears("reply:" + id));
  Answer got = fetched.get();
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("pong"), std::string::npos);
  EXPECT_EQ(fetch(agent, id).body, got.body) << "kept for a fetch whose answer was lost, whichever relay is asked";
  // An acknowledgement here finds the delivery recorded there, because both share the database.
  EXPECT_EQ(ack(agent, id).status, 200) << "acknowledged here what was delivered there";

  // Events too, and the agent seen there counts as online here.
  // The request and its result are in the trail already; the wait is for what comes after them.
  Answer before = other().agentEvents(agentCall(agent, "", {{"wait", "0"}}));
  // The events read so far are skipped, so the wait below is answered only by the new event.
  std::string seen = std::to_string(json(before.body).value("next", 0));
  auto waitingEvents = std::async(std::launch::async, [&] {
    return other().agentEvents(agentCall(agent, "", {{"wait", "25"}, {"after", seen}}));
  });
  Answer posted = relay().event(hostCall("POST", "/v1/host/event", R"({"kind":"status"})", host));
  ASSERT_EQ(posted.status, 200) << posted.body;
  // The agent was seen only on the other relay, yet this relay reports it online through the
  // shared store.
  EXPECT_TRUE(json(posted.body).value("agent_online", false));
  EXPECT_TRUE(hears("event"));
  Answer events = waitingEvents.get();
  auto list = json(events.body)["events"];
  ASSERT_EQ(list.size(), 1u) << events.body;
  EXPECT_EQ(list[0]["event"].value("kind", ""), "status") << events.body;
  // The listener captures locals by reference, so it is removed before they go out of scope.
  other().setChangeListener({});
}

// A newer poll through either relay takes the session from the held one, and a resume through
// either sends a held poll away empty, each within kWoken.
TEST_P(TwoRelaysTest, ANewerPollOnAnyRelayTakesOverAndAResumeAnywhereSendsItAway) {
  Host host = registerHost(device_);
  std::string agent = join(host.code);

  auto first = std::async(std::launch::async, [&] { return poll(host); });
  auto until = std::chrono::steady_clock::now() + kWoken;
  // Waits until the other relay, through the shared store, sees the poll held here.
  while (!json(other().agentStatus(agentCall(agent)).body).value("host_online", false) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);  // until the poll is held (seen from the other relay)

  // A newer poll through the other relay takes the session; the one held here gives way at once.
  auto start = std::chrono::steady_clock::now();
  auto second =
      std::async(std::launch::async, [&] { return other().next(hostCall("GET", "/v1/host/next", "", host)); });
  Answer lost = first.get();
  EXPECT_EQ(lost.status, 409) << lost.body;
  EXPECT_NE(lost.body.find("a newer poll"), std::string::npos) << lost.body;
  // The first poll gave way well before any hold would have run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWoken);

  // The newer poll holds the session: a request goes to it, not to the one that lost.
  std::string id = submit(agent, R"({"op":"ping"})");
  Answer request = second.get();
  EXPECT_EQ(request.status, 200) << request.body;
  EXPECT_NE(request.body.find(id), std::string::npos) << request.body;

  // A new host process resumes through this relay: the poll held on the other gives way empty.
  std::mutex mu;
  std::condition_variable changed;
  bool pollTaken = false;  // the other relay announces the session taken by its new poll
  // This relay's listener shows when the other relay's third poll has taken the session, so the
  // resume below races nothing.
  relay().setChangeListener([&](int64_t, const std::string& topic) {
    std::lock_guard lock(mu);
    pollTaken = pollTaken || topic == "request";
    changed.notify_all();
  });
  auto third =
      std::async(std::launch::async, [&] { return other().next(hostCall("GET", "/v1/host/next", "", host)); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, kWoken, [&] { return pollTaken; }));
  }
  start = std::chrono::steady_clock::now();
  // The resume is sent here; the poll held on the other relay must answer empty soon after.
  EXPECT_EQ(relay().resume(hostCall("POST", "/v1/host/resume", "", host)).status, 200);
  EXPECT_EQ(third.get().status, 204);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWoken);
  relay().setChangeListener({});
}

// A signed event accepted by one relay is refused as a replay by the other, since nonces are kept
// in the shared database.
TEST_P(TwoRelaysTest, ASignedCallIsTakenOnceAcrossRelays) {
  Host host = registerHost(device_);
  Call call = hostCall("POST", "/v1/host/event", R"({"kind":"status"})", host);
  EXPECT_EQ(relay().event(call).status, 200);
  Answer replayed = other().event(call);
  EXPECT_EQ(replayed.status, 401);
  EXPECT_NE(replayed.body.find("already used"), std::string::npos) << replayed.body;
}

INSTANTIATE_TEST_SUITE_P(Postgres, TwoRelaysTest, ::testing::Values(StoreKind::kPostgres));
#else
// Without PostgreSQL tests the fixture runs on SQLite only.
INSTANTIATE_TEST_SUITE_P(Sqlite, RelayServiceTest, ::testing::Values(StoreKind::kSqlite));
#endif

}  // namespace
}  // namespace qel::relay
