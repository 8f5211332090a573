// The web console signed in with an account key, driven on the RelayService
// with each store (SQLite in unit_tests, a real PostgreSQL in postgres_tests):
// what the owner's sign-in opens and what it never does, the try budget it
// shares, its expiry and sign-out, and the calls that reach a machine's daemon.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

#include "console/console_auth.h"
#include "proto/records.h"
#include "secrets.h"
#include "service.h"
#ifdef QEL_POSTGRES_TESTS
#include "postgres_server.h"
#endif
#include "temp_home.h"
#include "test_device.h"

// Calls name only the fields they set: Call{.body = ..., .cookie = ...}.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qel::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qel::testing::TempHome;
using qel::testing::TestDevice;

// The relay's public origin: SetUp makes it the publicUrl, and sign-ins and changes must send it
// as Origin, since the service compares the call's origin with originOf(publicUrl).
constexpr const char* kOrigin = "http://relay.test:8080";
// A keys file as Accounts::parse reads it, one owner and its key per line; two owners let the
// tests show that one key never opens the other's sessions.
constexpr const char* kKeys = "alice key-of-alice\nbob key-of-bob\n";

// A registered host as the tests hold it. `device` points at the fixture's TestDevice that signs
// its calls, so the Host must not outlive the fixture.
struct Host {
  int64_t id = 0;
  std::string code, token, web;
  const TestDevice* device = nullptr;
};

// What a browser keeps between calls: `cookie` is the name=value part it sends back as the Cookie
// header, `token` the console token it sends with changes, and `setCookie` the whole last
// Set-Cookie header so tests can check its attributes.
struct Browser {
  std::string cookie, token, setCookie;
};

// Parses without exceptions: a refusal's plain-text body yields {} rather than throwing, so
// `.value(...)` falls back to its default.
json parse(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  return v.is_object() ? v : json::object();
}

enum class StoreKind { kSqlite, kPostgres };

class ConsoleAccountTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  // Each test gets a fresh PostgreSQL database, or is skipped when no shared server could be
  // started; SQLite gets a file in the temporary home.
  void SetUp() override {
#ifdef QEL_POSTGRES_TESTS
    if (GetParam() == StoreKind::kPostgres) {
      testing::PostgresServer* pg = testing::PostgresServer::shared();
      if (!pg) GTEST_SKIP() << testing::PostgresServer::whyNot();
      std::string db = pg->newDatabase();
      ASSERT_FALSE(db.empty()) << pg->log();
      dbUrl_ = pg->url(db);
    }
#endif
    options_.publicUrl = kOrigin;
    options_.pollHold = 200ms;
    options_.accounts = *Accounts::parse(kKeys);
    // The relay's clock is clock_, in whole seconds, so tests move time by changing it; it is
    // atomic because std::async threads call the relay while the test thread runs.
    options_.now = [this] { return clock_.load(); };
    open();
  }
  // Drops the running service and opens the same database again, with whatever options_ now holds;
  // tests use it to apply changed options and to play a relay restart whose sign-ins survive.
  void open() {
    service_.reset();
    // The SQLite path is the same on every open, so a reopened relay sees the data the previous
    // one stored.
    Result<std::unique_ptr<Store>> store =
        GetParam() == StoreKind::kPostgres ? openPostgresStore(dbUrl_) : openSqliteStore(dir_.path("relay.db"));
    ASSERT_TRUE(store.ok()) << store.status().message();
    service_ = std::make_unique<RelayService>(std::move(*store), options_);
  }
  RelayService& relay() { return *service_; }

  // Signs method, path and body with the host's device at the test clock's time, so signatures
  // follow clock_ when a test moves it. Before registration h.token is empty, so no bearer is
  // sent.
  Call hostCall(std::string method, std::string path, std::string body, const Host& h) {
    Call c{.method = std::move(method), .path = std::move(path), .body = std::move(body), .bearer = h.token};
    auto s = h.device->sign(c.method, c.path, c.body, std::chrono::system_clock::time_point(std::chrono::seconds(clock_)));
    c.device = {s.deviceId, s.key, s.timestamp, s.nonce, s.signature};
    return c;
  }
  // The host_info ends in "), dir <dir>", the form the account list's folder is read from; the
  // session and the machine registered from one TestDevice share a device key and so belong
  // together in that list.
  Host registerHost(const TestDevice& device, const std::string& key, const std::string& kind, const std::string& name,
                    const std::string& dir = "/home/me/proj") {
    Host h{.device = &device};
    Call c = hostCall("POST", "/v1/host/register",
                      json{{"group", "team"}, {"host_info", "me@box (Linux/x86_64), dir " + dir}, {"kind", kind},
                           {"name", name}}
                          .dump(),
                      h);
    c.accountKey = key;
    Answer a = relay().registerHost(c);
    EXPECT_EQ(a.status, 200) << a.body;
    // On a failed registration the Host comes back with empty code and token and id 0; the EXPECT
    // above has already reported the status.
    Result<RegisterResp> r = decodeRegisterResp(a.body);
    if (!r.ok()) return h;
    h.code = r->code;
    h.token = r->hostToken;
    // Its id, from a sign-in with its link; a fresh link stays for the test.
    Browser first;
    // A refused link sign-in parses to {}, which leaves the id at 0.
    h.id = parse(signInWithLink(r->web, first).body).value("session", int64_t{0});
    h.web = relay().consoleLink(h.id);
    return h;
  }
  // The daemon's poll: a signed GET that also makes the host count as online, and 204 when nothing
  // is queued for it.
  Answer poll(const Host& h) { return relay().next(hostCall("GET", "/v1/host/next", "", h)); }

  // Keeps the last Set-Cookie header: "qel_console=qc_...; Path=/; ..." gives the cookie
  // "qel_console=qc_...". The token is replaced only on a 200, so a refused call leaves the
  // browser's old token in place.
  static void keepCookie(const Answer& a, Browser& b) {
    for (auto& [name, value] : a.headers)
      if (name == "Set-Cookie") {
        b.setCookie = value;
        b.cookie = value.substr(0, value.find(';'));
      }
    if (a.status == 200) b.token = parse(a.body).value("token", "");
  }
  // The default address is the one change() uses and the join tries in the budget test use, so all
  // of them draw on one try budget; passing the current cookie lets a sign-in keep earlier grants.
  Answer signInWithKey(const std::string& key, Browser& b, const std::string& origin = kOrigin,
                       const std::string& address = "10.0.0.9") {
    Answer a = relay().consoleAccountSignIn(Call{.method = "POST", .path = "/v1/console/account/signin",
                                                 .body = json{{"key", key}}.dump(), .remoteAddr = address,
                                                 .cookie = b.cookie, .origin = origin});
    keepCookie(a, b);
    return a;
  }
  // Sends only the secret after "#login=" (7 characters) of the console link, together with the
  // browser's current cookie.
  Answer signInWithLink(const std::string& web, Browser& b) {
    Answer a = relay().consoleSignIn(Call{.method = "POST", .path = "/v1/console/signin",
                                          .body = json{{"link", web.substr(web.find("#login=") + 7)}}.dump(),
                                          .cookie = b.cookie, .origin = kOrigin});
    keepCookie(a, b);
    return a;
  }
  // A read carries only the cookie: the account list accepts a call with no Origin at all.
  static Call read(const Browser& b) { return Call{.method = "GET", .cookie = b.cookie}; }
  // A change carries the cookie, the relay's own origin and the console token; sign-out refuses a
  // call missing either of the last two.
  static Call change(const Browser& b, std::string body = "{}") {
    return Call{.method = "POST", .body = std::move(body), .remoteAddr = "10.0.0.9", .cookie = b.cookie,
                .origin = kOrigin, .consoleToken = b.token};
  }

  std::string dbUrl_;
  TempHome dir_;
  ServiceOptions options_;
  // Starts at the real time in seconds since the epoch, so device signatures carry plausible
  // timestamps.
  std::atomic<int64_t> clock_{std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()};
  std::unique_ptr<RelayService> service_;
  // Two devices: the laptop holds alice's session and machine, the other box bob's sessions.
  const TestDevice laptop_{1}, bobsBox_{2};
};

// Another owner's session answers 404 rather than 403, so the account cannot tell whether it
// exists.
TEST_P(ConsoleAccountTest, TheKeyOpensItsOwnersSessionsAndMachinesAndNoOneElses) {
  Host session = registerHost(laptop_, "key-of-alice", "session", "proj-default");
  Host machine = registerHost(laptop_, "key-of-alice", "machine", "_daemon", "/home/me");
  Host bobs = registerHost(bobsBox_, "key-of-bob", "session", "bobs-default");

  Browser b;
  Answer a = signInWithKey("key-of-alice", b);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(parse(a.body)["owner"], "alice");
  EXPECT_EQ(b.setCookie.rfind("qel_console=qc_", 0), 0u) << b.setCookie;
  EXPECT_NE(b.setCookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << b.setCookie;
  EXPECT_EQ(a.body.find("key-of-alice"), std::string::npos) << "the key is never echoed";

  EXPECT_EQ(relay().consoleStatus(read(b), session.id).status, 200);
  EXPECT_EQ(relay().consoleStatus(read(b), machine.id).status, 200);
  EXPECT_EQ(relay().consoleStatus(read(b), bobs.id).status, 404) << "another owner's session is not there";
  EXPECT_EQ(relay().consoleAct(change(b), bobs.id, "stop").status, 404);
  EXPECT_EQ(relay().consoleAct(change(b, R"({"op":"ping"})"), bobs.id, "end").status, 404);
  EXPECT_EQ(relay().machineCall(change(b, R"({"op":"ls"})"), bobs.id).status, 404);

  // What the owner's sign-in does is on the session's trail, said as such.
  ASSERT_EQ(relay().consoleAct(change(b, R"({"mode":"plan"})"), session.id, "settings").status, 200);
  std::vector<AuditEntry> trail = relay().auditTrail(session.id);
  ASSERT_FALSE(trail.empty());
  EXPECT_EQ(trail.back().detail, "mode=plan, signed in as account alice");

  // The list: the owner's sessions and machines, each session with its machine; nobody else's.
  Answer list = relay().consoleAccount(read(b));
  ASSERT_EQ(list.status, 200) << list.body;
  json sessions = parse(list.body)["sessions"];
  ASSERT_EQ(sessions.size(), 2u) << list.body;
  EXPECT_EQ(sessions[0]["id"], machine.id);
  EXPECT_EQ(sessions[0]["kind"], "machine");
  EXPECT_EQ(sessions[0]["folder"], "/home/me");
  EXPECT_EQ(sessions[1]["name"], "proj-default");
  EXPECT_EQ(sessions[1]["group"], "team");
  EXPECT_EQ(sessions[1]["folder"], "/home/me/proj");
  EXPECT_EQ(sessions[1]["machine"], machine.id);
  EXPECT_EQ(sessions[1]["host_online"], false);
  EXPECT_EQ(sessions[1]["joined"], false);
  EXPECT_EQ(list.body.find("bobs-default"), std::string::npos);

  // Who-am-I names the account and lists its sessions (not its machines) for the session page.
  json me = parse(relay().consoleMe(read(b)).body);
  EXPECT_EQ(me["account"]["owner"], "alice");
  ASSERT_EQ(me["sessions"].size(), 1u);
  EXPECT_EQ(me["sessions"][0]["id"], session.id);

  // A session link signs in beside the account: the new cookie keeps both.
  Answer linked = signInWithLink(bobs.web, b);
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(relay().consoleStatus(read(b), bobs.id).status, 200) << "its own link opens it";
  EXPECT_EQ(relay().consoleStatus(read(b), machine.id).status, 200) << "the account came along";

  // A browser with a link only has no account: its list is refused.
  Browser linkOnly;
  Host another = registerHost(bobsBox_, "key-of-bob", "session", "more");
  ASSERT_EQ(signInWithLink(another.web, linkOnly).status, 200);
  EXPECT_EQ(relay().consoleAccount(read(linkOnly)).status, 401);
  EXPECT_EQ(relay().consoleStatus(read(linkOnly), session.id).status, 404);
}

// The 403 from another origin and the 400 for an empty key come before the try is counted and
// spend nothing. Ten wrong keys plus ten wrong join codes from one address pass, and the
// twenty-first try is refused until 61 seconds later.
TEST_P(ConsoleAccountTest, WrongKeysShareTheTryBudgetOfWrongLinksAndCodes) {
  Host bobs = registerHost(bobsBox_, "key-of-bob", "session", "bobs");
  Browser guesser;
  EXPECT_EQ(signInWithKey("key-of-alice", guesser, "https://evil.example").status, 403);
  EXPECT_EQ(signInWithKey("", guesser).status, 400);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(signInWithKey("guess-" + std::to_string(i), guesser).status, 401) << i;
  for (int i = 0; i < 10; ++i) {
    Answer a = relay().agentJoin(Call{.method = "POST", .path = "/v1/agent/join", .body = R"({"code":"WRONGCODE1"})",
                                      .remoteAddr = "10.0.0.9"});
    ASSERT_EQ(a.status, 404) << i;
  }
  EXPECT_EQ(signInWithKey("key-of-alice", guesser).status, 429) << "the right key too, once the budget is spent";
  EXPECT_EQ(signInWithKey("key-of-alice", guesser, kOrigin, "10.0.1.1").status, 200) << "another address is not held";
  clock_ += 61;
  Browser later;
  EXPECT_EQ(signInWithKey("key-of-alice", later).status, 200) << "a minute on";
  EXPECT_EQ(relay().consoleStatus(read(later), bobs.id).status, 404);
}

// The grant holds while the clock is before expires_at, which is the sign-in time plus
// consoleAccountFor: at expires-1 it opens the session, and at expires it opens nothing.
TEST_P(ConsoleAccountTest, TheSignInExpiresAndSignOutEndsIt) {
  Host session = registerHost(laptop_, "key-of-alice", "session", "proj");
  Browser b;
  ASSERT_EQ(signInWithKey("key-of-alice", b).status, 200);
  int64_t expires = parse(relay().consoleAccount(read(b)).body).value("expires_at", int64_t{0});
  EXPECT_EQ(expires, clock_ + options_.consoleAccountFor.count());
  clock_ = expires - 1;
  EXPECT_EQ(relay().consoleStatus(read(b), session.id).status, 200);
  clock_ = expires;
  EXPECT_EQ(relay().consoleStatus(read(b), session.id).status, 401);
  EXPECT_EQ(relay().consoleAccount(read(b)).status, 401);
  EXPECT_EQ(relay().consoleMe(read(b)).status, 401);
  // A link sign-in after expiry issues a new cookie with the link's grant only.
  EXPECT_EQ(signInWithLink(session.web, b).status, 200);
  EXPECT_EQ(relay().consoleAccount(read(b)).status, 401) << "an expired account is not carried to a new cookie";
  relay().sweep();  // forgets the expired grant; nothing else changes
  EXPECT_EQ(relay().consoleStatus(read(b), session.id).status, 200);

  // Sign-out: only from the page (origin and token), then the cookie opens nothing.
  Browser again;
  ASSERT_EQ(signInWithKey("key-of-alice", again).status, 200);
  ASSERT_EQ(signInWithLink(relay().consoleLink(session.id), again).status, 200);
  Call forged = change(again);
  forged.consoleToken = "";
  EXPECT_EQ(relay().consoleSignOut(forged).status, 403);
  forged = change(again);
  forged.origin = "https://evil.example";
  EXPECT_EQ(relay().consoleSignOut(forged).status, 403);
  Answer out = relay().consoleSignOut(change(again));
  ASSERT_EQ(out.status, 200) << out.body;
  // A copy, so `again` still sends the old cookie and shows that the store refuses it.
  Browser cleared = again;
  keepCookie(out, cleared);
  EXPECT_EQ(cleared.setCookie, "qel_console=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(relay().consoleStatus(read(again), session.id).status, 401) << "its session grants went too";
  EXPECT_EQ(relay().consoleAccount(read(again)).status, 401);

  // The sign-in outlives a relay restart; an owner the keys file no longer
  // lists opens nothing, whatever it signed in to.
  Browser removed;
  ASSERT_EQ(signInWithKey("key-of-alice", removed).status, 200);
  open();
  EXPECT_EQ(relay().consoleStatus(read(removed), session.id).status, 200);
  options_.accounts = *Accounts::parse("bob key-of-bob\n");
  open();
  EXPECT_EQ(relay().consoleStatus(read(removed), session.id).status, 401);
}

// With an empty Accounts the account endpoints answer 404 before anything else, and no cookie is
// set.
TEST_P(ConsoleAccountTest, WithoutKeysTheAccountSignInIsRefusedClearly) {
  options_.accounts = Accounts();
  open();
  Browser b;
  Answer a = signInWithKey("key-of-alice", b);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "this relay has no accounts (it runs without -keys): sign in with the link that qel-host prints");
  EXPECT_TRUE(b.cookie.empty());
  EXPECT_EQ(relay().consoleAccount(read(b)).status, 404);
}

// The daemon's side as a test plays it: takes the next request and replies.
Request takeRequest(const Answer& polled) {
  Result<Request> r = decodeRequest(polled.body);
  return r.ok() ? *r : Request{};
}

TEST_P(ConsoleAccountTest, AMachineCallReachesTheDaemonAndAnswersWithItsOutput) {
  Host machine = registerHost(laptop_, "key-of-alice", "machine", "_daemon", "/home/me");
  Host session = registerHost(laptop_, "key-of-alice", "session", "proj");
  Browser b;
  ASSERT_EQ(signInWithKey("key-of-alice", b).status, 200);

  // A machine that has never polled is offline, so the call is refused before anything is queued.
  EXPECT_EQ(relay().machineCall(change(b, R"({"op":"ls"})"), machine.id).status, 409) << "its daemon never polled";
  ASSERT_EQ(poll(machine).status, 204);  // now it is there
  struct Bad {
    const char* body;
    int64_t session;
    int status;
  };
  // Refused cases, in order: an op outside ping, ls, start and wake; a daemon-side op; five
  // arguments against a limit of four; an argument that is not a string; and a target that is a
  // session rather than a machine.
  for (const Bad& bad : std::vector<Bad>{{R"({"op":"bash","args":["rm -rf ~"]})", machine.id, 400},
                                         {R"({"op":"answer"})", machine.id, 400},
                                         {R"({"op":"ls","args":["a","b","c","d","e"]})", machine.id, 400},
                                         {R"({"op":"ls","args":[1]})", machine.id, 400},
                                         {R"({"op":"ls"})", session.id, 400}})
    EXPECT_EQ(relay().machineCall(change(b, bad.body), bad.session).status, bad.status) << bad.body;
  Call noToken = change(b, R"({"op":"ls"})");
  noToken.consoleToken = "";
  EXPECT_EQ(relay().machineCall(noToken, machine.id).status, 403);

  // Browsing: the console waits for the daemon's reply and answers with it.
  auto browse = std::async(std::launch::async,
                           [&] { return relay().machineCall(change(b, R"({"op":"ls","args":["~/src","-a"]})"), machine.id); });
  Request asked = takeRequest(poll(machine));
  EXPECT_EQ(asked.op, "ls");
  EXPECT_EQ(asked.args, (std::vector<std::string>{"~/src", "-a"}));
  Response listing{.id = asked.id, .output = R"({"path":"/home/me/src"})", .exitCode = 0};
  ASSERT_EQ(relay().reply(hostCall("POST", "/v1/host/reply", encodeResponse(listing), machine)).status, 200);
  Answer browsed = browse.get();
  ASSERT_EQ(browsed.status, 200) << browsed.body;
  EXPECT_EQ(parse(browsed.body)["output"], R"({"path":"/home/me/src"})");
  EXPECT_EQ(parse(browsed.body)["exit_code"], 0);
  // Only a start or a wake can name an opened session, so a listing never carries one.
  EXPECT_FALSE(parse(browsed.body).contains("session"));

  // A start names the new session's code: the answer opens that session, if
  // it is the owner's on this computer; a code of anyone else's opens nothing.
  Host bobs = registerHost(bobsBox_, "key-of-bob", "session", "bobs");
  struct Start {
    std::string code;
    std::optional<int64_t> opens;
  };
  // bob's code belongs to another owner on another device, so the machine's answer opens nothing,
  // even though the daemon named it.
  for (const Start& start : std::vector<Start>{{session.code, session.id}, {bobs.code, std::nullopt}}) {
    auto started = std::async(std::launch::async, [&] {
      return relay().machineCall(change(b, R"({"op":"start","args":["~/proj","proj","team","ask"]})"), machine.id);
    });
    Request s = takeRequest(poll(machine));
    ASSERT_EQ(s.op, "start");
    Response r{.id = s.id, .output = json{{"code", start.code}, {"join", "…"}, {"name", "proj"}}.dump()};
    ASSERT_EQ(relay().reply(hostCall("POST", "/v1/host/reply", encodeResponse(r), machine)).status, 200);
    json answer = parse(started.get().body);
    if (start.opens)
      EXPECT_EQ(answer["session"], *start.opens);
    else
      EXPECT_FALSE(answer.contains("session")) << answer;
  }
  // The trail's detail names the folder, the name and args[3] as the mode; the group argument
  // "team" is left out.
  std::vector<AuditEntry> trail = relay().auditTrail(machine.id);
  ASSERT_FALSE(trail.empty());
  EXPECT_EQ(trail.back().what, "console-machine");
  EXPECT_EQ(trail.back().detail, "start ~/proj, name proj, mode ask, signed in as account alice");

  // A wake's answer opens the saved session of that name on this computer.
  auto woken = std::async(std::launch::async, [&] {
    return relay().machineCall(change(b, R"({"op":"wake","args":["/home/me/proj","proj"]})"), machine.id);
  });
  Request w = takeRequest(poll(machine));
  ASSERT_EQ(w.op, "wake");
  ASSERT_EQ(relay().reply(hostCall("POST", "/v1/host/reply", encodeResponse(Response{.id = w.id, .output = "started"}),
                                   machine))
                .status,
            200);
  EXPECT_EQ(parse(woken.get().body)["session"], session.id);
}

// The daemon does not poll again after the call is queued, so the 300ms wait runs out, the relay
// takes back the unread request, and the next poll finds nothing.
TEST_P(ConsoleAccountTest, AMachineCallNotTakenInTimeIsTakenBack) {
  options_.machineCallWait = 300ms;
  open();
  Host machine = registerHost(laptop_, "key-of-alice", "machine", "_daemon", "/home/me");
  Browser b;
  ASSERT_EQ(signInWithKey("key-of-alice", b).status, 200);
  ASSERT_EQ(poll(machine).status, 204);
  Answer late = relay().machineCall(change(b, R"({"op":"start","args":["~/proj"]})"), machine.id);
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, "the machine did not take the request in time; nothing was done");
  EXPECT_EQ(poll(machine).status, 204) << "the start does not run later";
}

// startMachineCall hands back the held call without waiting. Destroying it unanswered runs the
// destructor, which takes back the request the daemon has not read.
TEST_P(ConsoleAccountTest, AMachineCallWhosePageLeftIsTakenBack) {
  Host machine = registerHost(laptop_, "key-of-alice", "machine", "_daemon", "/home/me");
  Browser b;
  ASSERT_EQ(signInWithKey("key-of-alice", b).status, 200);
  ASSERT_EQ(poll(machine).status, 204);  // seen a moment ago, not polling now: a laptop just closed
  for (const char* body : {R"({"op":"start","args":["~/proj","proj","","full"]})", R"({"op":"wake","args":["~/proj","proj"]})"}) {
    RelayService::Started started = relay().startMachineCall(change(b, body), machine.id);
    ASSERT_FALSE(started.answer) << started.answer->body;
    ASSERT_TRUE(started.held);
    started.held.reset();  // the page was closed, or its connection dropped, before an answer
    EXPECT_EQ(poll(machine).status, 204) << body << ": it would run whenever the machine comes back";
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, ConsoleAccountTest, ::testing::Values(StoreKind::kSqlite));
#ifdef QEL_POSTGRES_TESTS
INSTANTIATE_TEST_SUITE_P(Postgres, ConsoleAccountTest, ::testing::Values(StoreKind::kPostgres));
#endif

}  // namespace
}  // namespace qel::relay
