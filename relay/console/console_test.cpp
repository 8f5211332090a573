// The web console's calls driven on the RelayService with its SQLite store:
// the one-time sign-in, who may call what, and what the user's calls queue
// for the host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>

#include "console/console_auth.h"
#include "proto/records.h"
#include "secrets.h"
#include "service.h"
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

// Plain http, so the console cookie comes without Secure; also the default origin of calls and the
// relay's public URL.
constexpr const char* kOrigin = "http://relay.test:8080";

// What a host registration yields: code lets an agent join, token is the host's bearer, and web is
// the sign-in link with its "#login=" secret.
struct Session {
  int64_t id = 0;
  std::string code, token, web;
  const TestDevice* device = nullptr;
};

// A signed-in browser: its cookie header and its console token.
struct Browser {
  // cookie is only "name=value", ready to send back as a Cookie header.
  std::string cookie, token;
};

// Bad JSON or a non-object gives an empty object, so value() falls back to its default instead of
// throwing.
json parse(const std::string& text) {
  json v = json::parse(text, nullptr, false);
  return v.is_object() ? v : json::object();
}

// 7 is the length of "#login=": ".../console/#login=ql_x" gives "ql_x"; a link without it gives
// "".
std::string secretOf(const std::string& web) {
  size_t at = web.find("#login=");
  return at == std::string::npos ? "" : web.substr(at + 7);
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { open(kOrigin); }
  // The old service goes first, and each open uses a new database file, so the first is
  // relay-1.db, which the sign-in test reads back.
  void open(const std::string& publicUrl) {
    service_.reset();
    ServiceOptions options;
    options.publicUrl = publicUrl;
    options.pollHold = 200ms;
    Result<std::unique_ptr<Store>> store = openSqliteStore(dir_.path("relay-" + std::to_string(++opened_) + ".db"));
    ASSERT_TRUE(store.ok()) << store.status().message();
    service_ = std::make_unique<RelayService>(std::move(*store), options);
  }
  RelayService& relay() { return *service_; }

  // The device signs the same method, path and body the service will check, and the proof goes
  // into c.device; during registration the bearer is still empty.
  static Call hostCall(std::string method, std::string path, std::string body, const Session& s) {
    Call c{.method = std::move(method), .path = std::move(path), .body = std::move(body), .bearer = s.token};
    auto signed_ = s.device->sign(c.method, c.path, c.body);
    c.device = {signed_.deviceId, signed_.key, signed_.timestamp, signed_.nonce, signed_.signature};
    return c;
  }

  Session registerHost(const TestDevice& device) {
    Session s{.device = &device};
    Answer a = relay().registerHost(
        hostCall("POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"proj"})", s));
    EXPECT_EQ(a.status, 200) << a.body;
    Result<RegisterResp> r = decodeRegisterResp(a.body);
    // On a failed decode only the device is set, so later checks on web or code fail.
    if (!r.ok()) return s;
    s.code = r->code;
    s.token = r->hostToken;
    s.web = r->web;
    return s;
  }
  std::string resume(const Session& s) {
    Answer a = relay().resume(hostCall("POST", "/v1/host/resume", "", s));
    EXPECT_EQ(a.status, 200) << a.body;
    return parse(a.body).value("web", "");
  }

  // Spends a link; the answer, and the browser it signed in (cookie kept from before).
  Answer signIn(const std::string& secret, Browser& browser, const std::string& origin = kOrigin) {
    // No path is set: the test calls the service method directly.
    Answer a = relay().consoleSignIn(Call{.method = "POST", .path = "/v1/console/signin",
                                          .body = json{{"link", secret}}.dump(), .cookie = browser.cookie,
                                          .origin = origin});
    for (auto& [name, value] : a.headers)
      if (name == "Set-Cookie") browser.cookie = value.substr(0, value.find(';'));
    if (a.status == 200) browser.token = parse(a.body).value("token", "");
    return a;
  }
  Browser signedIn(const Session& s, int64_t& id) {
    Browser b;
    Answer a = signIn(secretOf(s.web), b);
    EXPECT_EQ(a.status, 200) << a.body;
    // The session id comes from the sign-in answer; 0 if it is missing.
    id = parse(a.body).value("session", int64_t{0});
    return b;
  }

  // A console change needs all three: the cookie, a matching origin and the console token.
  Call consoleCall(const Browser& b, std::string body = "{}") {
    return Call{.method = "POST", .body = std::move(body), .cookie = b.cookie, .origin = kOrigin,
                .consoleToken = b.token};
  }
  Answer poll(const Session& s) { return relay().next(hostCall("GET", "/v1/host/next", "", s)); }

  TempHome dir_;
  // Counts opens so that each gets a new database file.
  int opened_ = 0;
  std::unique_ptr<RelayService> service_;
  // Two devices so that two hosts can be registered side by side.
  const TestDevice device_{1}, otherDevice_{2};
};

TEST_F(ConsoleTest, SignInLinkWorksOnceAndEachResumeGivesAFreshOne) {
  Session s = registerHost(device_);
  // rfind from 0 is a prefix test: the link is on the public URL and its secret starts with "ql_".
  ASSERT_EQ(s.web.rfind(std::string(kOrigin) + "/console/#login=ql_", 0), 0u) << s.web;
  std::string secret = secretOf(s.web);

  Browser browser;
  Answer a = signIn(secret, browser);
  ASSERT_EQ(a.status, 200) << a.body;
  std::string setCookie;
  for (auto& [name, value] : a.headers)
    if (name == "Set-Cookie") setCookie = value;
  EXPECT_EQ(setCookie.find("qel_console=qc_"), 0u) << setCookie;
  EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << "plain HTTP cannot keep a Secure cookie";
  EXPECT_EQ(a.body.find(secret), std::string::npos) << "the secret is never echoed";

  Browser thief;
  // The same secret from a second browser fails and sets no cookie.
  EXPECT_EQ(signIn(secret, thief).status, 401) << "a link is spent by its first use";
  EXPECT_TRUE(thief.cookie.empty());

  // A resume prints a fresh link. Each sign-in gets a new cookie that keeps
  // the browser's sessions; the cookie it had gains nothing (one planted by
  // someone else would not learn the new session).
  std::string fresh = resume(s);
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, s.web);
  Session second = registerHost(otherDevice_);
  Browser before = browser;
  // Signing in to a second host with the cookie it already has must hand out a new cookie.
  Answer again = signIn(secretOf(second.web), browser);
  ASSERT_EQ(again.status, 200);
  EXPECT_NE(browser.cookie, before.cookie);
  int64_t secondId = parse(again.body)["session"];
  // The new cookie sees both sessions; the old one does not learn the second.
  EXPECT_EQ(parse(relay().consoleMe(Call{.method = "GET", .cookie = browser.cookie}).body)["sessions"].size(), 2u);
  EXPECT_EQ(relay().consoleStatus(Call{.method = "GET", .cookie = before.cookie}, secondId).status, 404);
  // The fresh link from the resume is still unspent after the other sign-in.
  ASSERT_EQ(signIn(secretOf(fresh), browser).status, 200);

  // Only the newest unspent link works: a resume replaces the last one.
  std::string older = secretOf(resume(s));
  std::string newest = secretOf(resume(s));
  Browser other;
  EXPECT_EQ(signIn(older, other).status, 401);
  EXPECT_EQ(signIn(newest, other).status, 200);

  // The store keeps only hashes: neither a link's secret nor a cookie.
  std::string stored = dir_.read("relay-1.db").value_or("") + dir_.read("relay-1.db-wal").value_or("");
  ASSERT_FALSE(stored.empty());
  // substr(12) drops "qel_console=", which is 12 characters, and leaves the cookie's value.
  for (const std::string& secret : {secretOf(s.web), newest, browser.cookie.substr(12)})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
}

TEST_F(ConsoleTest, SignInIsRefusedFromAnotherSiteAndTheCookieIsSecureOverHttps) {
  Session s = registerHost(device_);
  Browser browser;
  // Both a foreign origin and a missing origin are refused with 403, and neither spends the link.
  EXPECT_EQ(signIn(secretOf(s.web), browser, "https://evil.example").status, 403);
  EXPECT_EQ(signIn(secretOf(s.web), browser, "").status, 403);
  EXPECT_EQ(signIn(secretOf(s.web), browser).status, 200) << "a refused try does not spend the link";

  // The relay's -url as an operator may write it; browsers send the origin
  // in lower case without the default port.
  open("HTTPS://Relay.Test:443");
  Session secure = registerHost(device_);
  Browser b;
  Answer a = signIn(secretOf(secure.web), b, "https://relay.test");
  ASSERT_EQ(a.status, 200) << a.body;
  std::string setCookie;
  for (auto& [name, value] : a.headers)
    if (name == "Set-Cookie") setCookie = value;
  // The __Host- prefix means a browser only takes the cookie with Secure and no Domain.
  EXPECT_EQ(setCookie.rfind("__Host-qel_console=qc_", 0), 0u) << "only this origin may set it: " << setCookie;
  EXPECT_NE(setCookie.find("; Secure"), std::string::npos);
  Call status{.method = "GET", .cookie = b.cookie, .origin = "https://relay.test"};
  EXPECT_EQ(relay().consoleMe(status).status, 200);
  // A cookie a neighbouring subdomain planted under the plain name is not read.
  status.cookie = "qel_console=" + b.cookie.substr(b.cookie.find('=') + 1);
  EXPECT_EQ(relay().consoleMe(status).status, 401);
}

TEST_F(ConsoleTest, WrongSignInLinksAreLimitedLikeWrongCodes) {
  Session s = registerHost(device_);
  Browser guesser;
  int refused = 0, limited = 0;
  for (int i = 0; i < 30; ++i) {
    // 'a' + i % 6 cycles through six 64-character guesses, a through f.
    int status = signIn("ql_" + std::string(64, 'a' + i % 6), guesser).status;
    refused += status == 401;
    limited += status == 429;
  }
  // The first 20 wrong links get 401 and the last 10 get 429.
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(limited, 10);
  Browser user;
  // Once limited, even the right link is refused.
  EXPECT_EQ(signIn(secretOf(s.web), user).status, 429) << "from the same address, for a minute";
}

TEST_F(ConsoleTest, OnlyTheSignedInBrowserOfTheSessionMayCall) {
  Session s = registerHost(device_);
  Session other = registerHost(otherDevice_);
  int64_t id = 0;
  Browser browser = signedIn(s, id);
  ASSERT_GT(id, 0);
  int64_t otherId = 0;
  Browser otherBrowser = signedIn(other, otherId);
  std::string agentToken =
      parse(relay().agentJoin(Call{.method = "POST", .body = json{{"code", s.code}}.dump(), .remoteAddr = "10.0.0.1"}).body)
          .value("agent_token", "");
  ASSERT_FALSE(agentToken.empty());

  struct Case {
    const char* name;
    Call call;
    int64_t session;
    int status;
  };
  // The right cookie with a token of 64 zeros.
  Browser wrongToken{browser.cookie, std::string(64, '0')};
  // A cookie no sign-in issued, with the token that matches it, so only the cookie is at fault.
  Browser unknown{"qel_console=qc_" + std::string(64, 'a'), consoleToken("qc_" + std::string(64, 'a'))};
  Call noOrigin = consoleCall(browser, R"({"mode":"ask"})");
  noOrigin.origin.clear();
  Call otherSite = consoleCall(browser, R"({"mode":"ask"})");
  otherSite.origin = "http://relay.test:9999";
  Call agentOnly{.method = "POST", .body = R"({"mode":"ask"})", .bearer = agentToken, .origin = kOrigin};
  // The table puts no or unknown credentials at 401, origin or token faults at 403, and a session
  // outside this browser at 404.
  const Case cases[] = {
      {"no cookie", Call{.method = "POST", .body = R"({"mode":"ask"})", .origin = kOrigin}, id, 401},
      {"the agent's token", agentOnly, id, 401},
      {"no origin", noOrigin, id, 403},
      {"another site", otherSite, id, 403},
      {"no console token", consoleCall(Browser{browser.cookie, ""}, R"({"mode":"ask"})"), id, 403},
      {"a wrong console token", consoleCall(wrongToken, R"({"mode":"ask"})"), id, 403},
      {"an unknown cookie", consoleCall(unknown, R"({"mode":"ask"})"), id, 401},
      {"another browser's session", consoleCall(otherBrowser, R"({"mode":"ask"})"), id, 404},
      {"a session not signed in", consoleCall(browser, R"({"mode":"ask"})"), otherId, 404},
      {"its own", consoleCall(browser, R"({"mode":"ask"})"), id, 200},
  };
  for (const Case& c : cases) {
    // Each case sends settings; only "its own" may queue.
    Answer a = relay().consoleAct(c.call, c.session, "settings");
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
  }
  // Reading needs the cookie too, and a page of another site cannot read.
  EXPECT_EQ(relay().consoleStatus(Call{.method = "GET"}, id).status, 401);
  EXPECT_EQ(relay().consoleStatus(Call{.method = "GET", .cookie = browser.cookie, .origin = "https://evil.example"}, id)
                .status,
            403);
  // A GET with no origin is read, but a foreign origin is refused.
  EXPECT_EQ(relay().consoleStatus(Call{.method = "GET", .cookie = browser.cookie}, id).status, 200);
  EXPECT_EQ(relay().consoleMe(Call{.method = "GET", .bearer = agentToken}).status, 401);

  // The console's cookie opens no agent route.
  Call agentRoute{.method = "POST", .body = R"({"op":"ping"})", .cookie = browser.cookie, .origin = kOrigin,
                  .consoleToken = browser.token};
  // The console cookie and token do not make a caller an agent.
  EXPECT_EQ(relay().agentSubmit(agentRoute).status, 401);
  EXPECT_EQ(relay().agentStatus(agentRoute).status, 401);

  // Exactly one settings request was queued, by the browser that may.
  Answer first = poll(s);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(parse(first.body)["args"], json::array({"mode=ask"}));
  // The host sees exactly one request, and the queue is then empty (204).
  EXPECT_EQ(poll(s).status, 204);
}

TEST_F(ConsoleTest, UserRequestsReachTheHostAsTheConsoleSendsThem) {
  Session s = registerHost(device_);
  int64_t id = 0;
  Browser b = signedIn(s, id);
  struct Case {
    const char* action;
    std::string body;
    int status;
    // The host's request after its "id" is removed; empty when the call is refused.
    std::string request;  // what the host's poll takes, without its "id"
  };
  const Case cases[] = {
      {"input", R"({"stdin":"look at this","files":[{"name":"a b.txt","data":"aGk="}]})", 200,
       R"({"op":"input","stdin":"look at this","files":[{"name":"a b.txt","data":"aGk="}]})"},
      {"input", R"({"stdin":"plain","op":"bash","args":["x"],"say":"no"})", 200, R"({"op":"input","stdin":"plain"})"},
      {"input", R"({"stdin":"x","files":[{"name":"a","data":"not base64!"}]})", 400, ""},
      {"answer", R"({"ask_id":"0a1b2c3d4e5f","decision":"deny","text":"too risky"})", 200,
       R"({"op":"answer","args":["0a1b2c3d4e5f","deny"],"stdin":"too risky"})"},
      {"answer", R"({"ask_id":"","decision":"allow"})", 400, ""},
      {"settings", R"({"mode":"plan"})", 200, R"({"op":"settings","args":["mode=plan"]})"},
      {"settings", R"({"mode":"root"})", 400, ""},
      {"stop", "{}", 200, R"({"op":"input","args":["stop"]})"},
      {"stop", "[1]", 400, ""},
  };
  for (const Case& c : cases) {
    Answer a = relay().consoleAct(consoleCall(b, c.body), id, c.action);
    ASSERT_EQ(a.status, c.status) << c.action << " " << c.body << ": " << a.body;
    // Refused calls are not polled, and the final poll shows they queued nothing.
    if (c.status != 200) continue;
    Answer polled = poll(s);
    ASSERT_EQ(polled.status, 200) << c.body;
    json got = parse(polled.body);
    EXPECT_EQ(got["id"], parse(a.body)["id"]);
    // Request ids from the console start with "c".
    EXPECT_EQ(std::string(got["id"]).rfind("c", 0), 0u);
    got.erase("id");
    EXPECT_EQ(got, parse(c.request)) << c.body;
  }
  EXPECT_EQ(poll(s).status, 204) << "a refused call queues nothing";

  // Ending the session from the console ends it for the host.
  EXPECT_EQ(relay().consoleAct(consoleCall(b), id, "end").status, 200);
  // After end, both the host's poll and further console calls get 410.
  EXPECT_EQ(poll(s).status, 410);
  EXPECT_EQ(relay().consoleAct(consoleCall(b, R"({"mode":"ask"})"), id, "settings").status, 410);
}

TEST_F(ConsoleTest, EventsShowTheAgentsWorkAndReadingThemIsNotTheAgentBeingOnline) {
  Session s = registerHost(device_);
  int64_t id = 0;
  Browser b = signedIn(s, id);
  // A page reading is no agent on the line: only the agent's own calls are.
  Call read{.method = "GET", .query = {{"after", "0"}, {"wait", "0"}}, .cookie = b.cookie};
  ASSERT_EQ(relay().consoleEvents(read, id).status, 200);
  // Reading events does not mark the agent online.
  EXPECT_EQ(parse(relay().consoleStatus(read, id).body)["agent_online"], false);

  std::string agent =
      parse(relay().agentJoin(Call{.method = "POST", .body = json{{"code", s.code}}.dump(), .remoteAddr = "10.0.0.1"}).body)
          .value("agent_token", "");
  // Bigger than the 8192-character preview checked below.
  std::string big(20000, 'x');
  Answer submitted = relay().agentSubmit(
      Call{.method = "POST", .body = json{{"op", "write"}, {"args", {"a.txt"}}, {"stdin", big}, {"say", "writing"}}.dump(),
           .bearer = agent});
  ASSERT_EQ(submitted.status, 200);
  std::string requestId = parse(submitted.body)["id"];
  ASSERT_EQ(poll(s).status, 200);
  // Two numbered lines, a long line of 10000 'y', then a final line.
  std::string output = "     1\tone\n     2\ttwo\n" + std::string(10000, 'y') + "\nlast line";
  ASSERT_EQ(relay().reply(hostCall("POST", "/v1/host/reply", json{{"id", requestId}, {"output", output}, {"exit_code", 0}}.dump(), s)).status,
            200);
  ASSERT_EQ(relay().event(hostCall("POST", "/v1/host/event", R"({"kind":"settings","mode":"ask"})", s)).status, 200);

  Answer a = relay().consoleEvents(read, id);
  ASSERT_EQ(a.status, 200) << a.body;
  json events = parse(a.body)["events"];
  ASSERT_EQ(events.size(), 3u) << a.body;
  json op = events[0]["event"];
  EXPECT_EQ(op["kind"], "op");
  EXPECT_EQ(op["id"], requestId);
  EXPECT_EQ(op["say"], "writing");
  // The page gets only the first 8192 characters of the 20000, flagged as cut.
  EXPECT_EQ(std::string(op["stdin"]).size(), 8192u) << "the page gets a preview, not the whole file";
  EXPECT_EQ(op["stdin_cut"], true);
  json result = events[1]["event"];
  EXPECT_EQ(result["kind"], "result");
  EXPECT_EQ(result["numbered"], 2);
  EXPECT_EQ(result["lines"], 3);
  // substr(4086) is the last 10 characters of a 4096-character tail, so the tail ends with the
  // output's last line.
  EXPECT_EQ(std::string(result["output_tail"]).substr(4096 - 10), "\nlast line") << "a command's last lines stay";
  EXPECT_EQ(events[2]["event"]["kind"], "settings");
  // next is the seq of the last event, to be used as the next "after".
  EXPECT_EQ(parse(a.body)["next"], events[2]["seq"]);

  // Nothing new: the wait ends empty.
  Call wait = read;
  // Waits one second past the last event.
  wait.query = {{"after", std::to_string(int64_t(events[2]["seq"]))}, {"wait", "1"}};
  Answer empty = relay().consoleEvents(wait, id);
  EXPECT_EQ(parse(empty.body)["events"].size(), 0u);
  EXPECT_EQ(parse(empty.body)["closed"], false);

  // The console's own requests get empty replies that the page need not see.
  Answer queued = relay().consoleAct(consoleCall(b, R"({"mode":"full"})"), id, "settings");
  std::string consoleId = parse(queued.body)["id"];
  ASSERT_EQ(poll(s).status, 200);
  ASSERT_EQ(relay().reply(hostCall("POST", "/v1/host/reply", json{{"id", consoleId}, {"output", ""}, {"exit_code", 0}}.dump(), s)).status, 200);
  wait.query["wait"] = "0";
  // The host's empty reply to the console's own settings call adds no event.
  EXPECT_EQ(parse(relay().consoleEvents(wait, id).body)["events"].size(), 0u);

  // An ended session answers at once and says so.
  ASSERT_EQ(relay().close(hostCall("POST", "/v1/host/close", "", s)).status, 200);
  wait.query["wait"] = "30";
  auto started = std::chrono::steady_clock::now();
  Answer ended = relay().consoleEvents(wait, id);
  // After close, a 30-second wait returns at once, well under 5s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(parse(ended.body)["closed"], true);
}

TEST_F(ConsoleTest, RevokingStopsTheAgentsTokensAtOnceAndChangesTheCode) {
  Session s = registerHost(device_);
  int64_t id = 0;
  Browser b = signedIn(s, id);
  // Each join comes from the same address.
  auto join = [&](const std::string& code) {
    return relay().agentJoin(Call{.method = "POST", .body = json{{"code", code}}.dump(), .remoteAddr = "10.0.0.2"});
  };
  std::string agent = parse(join(s.code).body).value("agent_token", "");
  Answer submitted = relay().agentSubmit(Call{.method = "POST", .body = R"({"op":"ping"})", .bearer = agent});
  ASSERT_EQ(submitted.status, 200);
  std::string requestId = parse(submitted.body)["id"];

  // A new code alone: the joined agent keeps working, the old code joins no one.
  Answer rotated = relay().consoleAct(consoleCall(b), id, "rotate");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string code = parse(rotated.body)["code"];
  EXPECT_TRUE(looksLikeCode(code) && code != s.code) << code;
  // The old code no longer joins anyone (404), but the agent that already joined still gets 200.
  EXPECT_EQ(join(s.code).status, 404);
  EXPECT_EQ(relay().agentStatus(Call{.method = "GET", .bearer = agent}).status, 200);

  // Revoking ends the agent's wait for its reply at once, and every later call.
  auto waiting = std::async(std::launch::async, [&] {
    return relay().agentReply(Call{.method = "GET", .bearer = agent, .query = {{"wait", "30"}}}, requestId);
  });
  // Still pending after 300ms shows the wait is being held.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the wait is held";
  Answer revoked = relay().consoleAct(consoleCall(b), id, "revoke");
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  EXPECT_EQ(parse(revoked.body)["revoked"], 1);
  // Revoking ends the held wait within 5s, with 401.
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().status, 401);
  EXPECT_EQ(relay().agentSubmit(Call{.method = "POST", .body = R"({"op":"ping"})", .bearer = agent}).status, 401);
  EXPECT_EQ(parse(relay().consoleStatus(Call{.method = "GET", .cookie = b.cookie}, id).body)["agent_online"], false);
  std::string newest = parse(revoked.body)["code"];
  EXPECT_EQ(join(code).status, 404);
  // Revoking also gives a new code: the code from rotate fails, and the newest joins.
  EXPECT_EQ(join(newest).status, 200) << "the user can pair an agent again";
}

}  // namespace
}  // namespace qel::relay
