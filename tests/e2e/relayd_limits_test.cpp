// qel-relayd against strangers: what one connection without any credential
// can make it hold, and for how long; how fast anyone may guess codes and
// keys or start sessions, and whose address counts behind a proxy. Each
// attack runs against the real binary; its memory is read from /proc as a
// generous bound, not a timing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <vector>

#include "host_process.h"
#include "raw_socket.h"
#include "relayd_process.h"
#include "sys/http_client.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// 64 * 1024 KiB is 64 MiB, a third of the 200 MiB a flood may offer, so a relay that buffered what
// a stranger sent would cross it while one that drops it stays well under.
constexpr long kMemoryBoundKiB = 64 * 1024;  // what an attack may add to the relay's memory

// Each test gets a fresh TempHome with an empty relay folder; the tests that start one relay per
// case make their own TempHome so that sessions and counters from one case never reach the next.
class RelaydLimits : public ::testing::Test {
 protected:
  void SetUp() override { home_.makeDir("relay"); }

  // Never fails the test on its own: a transport error comes back as a response with status 0
  // carrying the error message, so the caller's status assertion reports it. The client waits up
  // to 20 s.
  HttpResponse call(const RelaydProcess& relay, std::string method, const std::string& path, std::string body = "",
                    const std::string& token = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest r{.method = std::move(method), .url = relay.url() + path, .body = std::move(body)};
    // An empty token sends no Authorization header, which is how the unauthenticated routes are
    // reached.
    if (!token.empty()) r.setHeader("Authorization", "Bearer " + token);
    for (const auto& [name, value] : headers) r.setHeader(name, value);
    // Only requests with a body are marked as JSON; GET and DELETE calls go without Content-Type.
    if (!r.body.empty()) r.setHeader("Content-Type", "application/json");
    Result<HttpResponse> answer = HttpClient(20s).send(r);
    return answer.ok() ? *answer : HttpResponse{0, answer.status().message(), ""};
  }

  // Streams `piece` after `start` until the relay stops taking it or `most` bytes went.
  static size_t flood(RawSocket& s, const std::string& start, const std::string& piece, size_t most) {
    if (!s.send(start)) return 0;
    size_t sent = 0;
    while (sent < most && s.send(piece)) sent += piece.size();
    return sent;
  }

  TempHome home_;
};

TEST_F(RelaydLimits, OversizedHeadersAreCutOffAndMemoryStaysBounded) {
  RelaydProcess relay(home_.path("relay"));
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  // Measured after startup, so only growth caused by the attacks counts against the bound.
  long before = memoryKiB(relay.pid());
  struct Case {
    const char* name;
    std::string start, piece;
  };
  // The header never completes in three ways: an endless value, endlessly many lines, and an
  // endless request line.
  const std::vector<Case> cases = {
      {"one header line that never ends", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Long: ", std::string(64 << 10, 'a')},
      {"endless 8 KB header lines", "GET /healthz HTTP/1.1\r\nHost: x\r\n",
       "X-Filler: " + std::string(8 << 10, 'b') + "\r\n"},
      {"a request line that never ends", "GET /", std::string(64 << 10, 'c')},
  };
  for (const Case& c : cases) {
    RawSocket s(relay.port());
    ASSERT_TRUE(s.connected());
    size_t sent = flood(s, c.start, c.piece, 200u << 20);
    EXPECT_LT(sent, 200u << 20) << c.name << ": the relay took everything";
    std::string answer = s.receive(5s);
    // Either a plain close or a reply beginning with 431 passes; rfind with position 0 is a prefix
    // check.
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 431", 0) == 0) << c.name << ": " << answer.substr(0, 80);
  }
  long after = memoryKiB(relay.pid());
  EXPECT_LT(after - before, kMemoryBoundKiB) << before << " KiB before, " << after << " KiB after";
  // The relay must still answer after all three floods.
  EXPECT_EQ(call(relay, "GET", "/healthz").status, 200);
}

TEST_F(RelaydLimits, BodiesPastTheRoutesLimitAre413WithoutBeingHeld) {
  RelaydProcess relay(home_.path("relay"));
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  long before = memoryKiB(relay.pid());
  // A chunked join body (1 MiB is the join's limit) counted as it comes.
  {
    RawSocket s(relay.port());
    // The size line is hex: 10000 is 0x10000, or 65536 bytes, matching the payload. Sixteen chunks
    // reach the join's 1 MiB, so the seventeenth is past the limit.
    std::string chunk = std::string("10000\r\n") + std::string(0x10000, ' ') + "\r\n";
    size_t sent = flood(s, "POST /v1/agent/join HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
                        200u << 20);
    EXPECT_LT(sent, 200u << 20);
    std::string answer = s.receive(5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
  }
  // A declared length past the limit is refused before a byte of it is read.
  {
    RawSocket s(relay.port());
    // 67108864 bytes is 64 MiB; the relay must answer from the header alone, since no body
    // follows.
    ASSERT_TRUE(s.send("POST /v1/agent/join HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n"));
    std::string answer = s.receive(5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
  }
  // The large routes take a large body only with a credential.
  {
    RawSocket s(relay.port());
    // 60,000,000 bytes is under the 64 MiB an agent request may carry. The 401 shows that the
    // credential is checked before the body is accepted.
    ASSERT_TRUE(s.send("POST /v1/agent/request HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n"));
    std::string answer = s.receive(5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 80);
  }
  // Eight pending bodies, each as large as the join allows, then left hanging.
  std::vector<RawSocket> pending;
  // Each body is declared as 1048576 bytes and sent one byte short, so the relay is left waiting
  // for all eight. That is 8 MiB offered, which must not all stay in memory.
  for (int i = 0; i < 8; ++i) {
    pending.emplace_back(relay.port());
    ASSERT_TRUE(pending.back().send("POST /v1/agent/join HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                                    std::string(1048575, '{')));
  }
  // The hanging uploads must not stop other clients from being served.
  EXPECT_EQ(call(relay, "GET", "/healthz").status, 200);
  long after = memoryKiB(relay.pid());
  EXPECT_LT(after - before, kMemoryBoundKiB) << before << " KiB before, " << after << " KiB after";
}

TEST_F(RelaydLimits, ASlowLorisIsClosedAtTheHeaderDeadline) {
  // With a 2 second deadline, the bounds below require the close to come no earlier than 1.5 s and
  // before 8 s.
  RelaydProcess relay(home_.path("relay"), {"-header-timeout", "2"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  RawSocket s(relay.port());
  // The request line is complete; only the headers never finish.
  ASSERT_TRUE(s.send("GET /healthz HTTP/1.1\r\n"));
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // One header byte every 200 ms: each byte is progress, the whole header is not.
  while (!closed && std::chrono::steady_clock::now() - start < 15s) {
    // A failed send ends the loop just as a close does.
    if (!s.send("X")) break;
    // The 200 ms wait also paces the trickle at about five bytes a second.
    closed = s.closedWithin(200ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 8s) << "the trickle was served for " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                      << " s";
  // This lower bound catches a relay that closes on a short per-byte idle timer instead of on the
  // whole header's deadline.
  EXPECT_GE(took, 1500ms) << "closed before its deadline";
  EXPECT_EQ(call(relay, "GET", "/healthz").status, 200);
}

TEST_F(RelaydLimits, PastTheConnectionCapTheOldestIdleGoAndAFreshJoinIsServed) {
  // Cap of 40; the 60 idle sockets below go well past it.
  RelaydProcess relay(home_.path("relay"), {"-max-connections", "40", "-allow-unsigned"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  HttpResponse registered =
      call(relay, "POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  std::string code = Json::parse(registered.body).value("code", "");
  // A held poll is at work, not idle: it is never the one shed.
  RawSocket poll(relay.port());
  // Holds a long poll with the host token and does not read the reply, so this connection stays
  // busy for the rest of the test.
  ASSERT_TRUE(poll.send("GET /v1/host/next HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        Json::parse(registered.body).value("host_token", "") + "\r\n\r\n"));
  // The first join only yields an agent token, used to check that the poll is held.
  HttpResponse first = call(relay, "POST", "/v1/agent/join", R"({"code":")" + code + R"("})");
  std::string agent = Json::parse(first.body, nullptr, false).value("agent_token", "");
  ASSERT_FALSE(agent.empty()) << first.body;
  bool held = false;
  // Polls status for up to 10 s until the relay reports the host online, which shows that the poll
  // above is being held.
  for (auto end = std::chrono::steady_clock::now() + 10s; !held && std::chrono::steady_clock::now() < end;)
    held = Json::parse(call(relay, "GET", "/v1/agent/status", "", agent).body, nullptr, false)
               .value("host_online", false);
  ASSERT_TRUE(held) << "the poll is not held";

  std::vector<RawSocket> idle;
  // Each socket connects and sends nothing, except the first.
  for (int i = 0; i < 60; ++i) {
    idle.emplace_back(relay.port());
    ASSERT_TRUE(idle.back().connected());
    if (i == 0) {
      ASSERT_TRUE(idle.back().send("GET /heal"));  // half a request is idle too
    }
  }
  // The code was already used by the first join. The 200 shows that a fresh connection is served
  // after the cap was passed.
  HttpResponse join = call(relay, "POST", "/v1/agent/join", R"({"code":")" + code + R"("})");
  EXPECT_EQ(join.status, 200) << join.body;
  // Order of shedding: the first-opened idle socket goes, the last-opened stays, and the busy poll
  // stays.
  EXPECT_TRUE(idle.front().closedWithin(5s)) << "the oldest idle connection was kept";
  EXPECT_FALSE(idle.back().closedWithin(200ms)) << "the newest idle connection was shed";
  EXPECT_FALSE(poll.closedWithin(200ms)) << "the held poll was shed";
}

TEST_F(RelaydLimits, DeepJsonIs400AndTheRelayStaysUp) {
  RelaydProcess relay(home_.path("relay"), {"-allow-unsigned"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  HttpResponse registered =
      call(relay, "POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  Json reg = Json::parse(registered.body);
  std::string hostToken = reg.value("host_token", ""), code = reg.value("code", "");
  HttpResponse join = call(relay, "POST", "/v1/agent/join", R"({"code":")" + code + R"("})");
  std::string agentToken = Json::parse(join.body, nullptr, false).value("agent_token", "");
  ASSERT_FALSE(agentToken.empty()) << join.body;

  // Nests empty arrays `levels` deep; for example, arrays(3) is "[[[]]]".
  auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* name;
    std::string path, body, token;
  };
  const std::vector<Case> cases = {
      {"a host event 48,000 levels deep", "/v1/host/event", R"({"kind":"x","deep":)" + arrays(48000) + "}", hostToken},
      {"a host event one level past the bound", "/v1/host/event", R"({"kind":"x","deep":)" + arrays(128) + "}",
       hostToken},
      {"an agent request", "/v1/agent/request", R"({"op":"bash","args":)" + arrays(48000) + "}", agentToken},
      {"a join", "/v1/agent/join", R"({"code":)" + arrays(48000) + "}", ""},
      {"a registration", "/v1/host/register", R"({"name":)" + arrays(48000) + "}", ""},
  };
  // Every route answers 400, whether it needs a host token, an agent token or none.
  for (const Case& c : cases) EXPECT_EQ(call(relay, "POST", c.path, c.body, c.token).status, 400) << c.name;
  // The relay's output is printed in case the deep bodies brought it down.
  EXPECT_EQ(call(relay, "GET", "/healthz").status, 200) << relay.output();
  HttpResponse fine = call(relay, "POST", "/v1/host/event", R"({"kind":"x","deep":)" + arrays(127) + "}", hostToken);
  EXPECT_EQ(fine.status, 200) << "nesting within the bound is taken: " << fine.body;
}

TEST_F(RelaydLimits, NewSessionsAreLimitedPerAddressAndInAll) {
  const std::string registration = R"({"group":"","host_info":"me@box","kind":"session","name":"a"})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int allowed;
    std::string refusal;
  };
  // Per address, three registrations an hour are allowed. In the second case, two open sessions at
  // once.
  const std::vector<Case> cases = {
      {"per address", {"-allow-unsigned", "-register-rate", "3"}, 3,
       "too many new sessions from this address (3 an hour); resume a saved one or wait"},
      {"in all", {"-allow-unsigned", "-max-sessions", "2"}, 2,
       "this relay has 2 open sessions, its limit; try again later or ask its operator"},
  };
  for (const Case& c : cases) {
    TempHome home;
    // A fresh data folder for each case, so the first case's sessions do not count against the
    // second.
    home.makeDir("relay", 0700);
    RelaydProcess relay(home.path("relay"), c.args);
    ASSERT_FALSE(relay.url().empty()) << relay.output();
    // Exactly `allowed` registrations succeed; the next one from the same loopback address is
    // refused.
    for (int i = 0; i < c.allowed; ++i)
      ASSERT_EQ(call(relay, "POST", "/v1/host/register", registration).status, 200) << c.name;
    HttpResponse refused = call(relay, "POST", "/v1/host/register", registration);
    EXPECT_EQ(refused.status, 429) << c.name;
    // The refusal is exactly the message plus a newline, with no JSON around it.
    EXPECT_EQ(refused.body, c.refusal + "\n") << c.name << ": one plain line";
    // The real host says why and ends.
    HostRun host = runHost({"-relay", relay.url()}, HostOptions{.home = home.path()});
    EXPECT_EQ(host.exitCode, 1) << c.name;
    EXPECT_NE(host.out.find("the relay refused a new session: " + c.refusal), std::string::npos)
        << c.name << ": " << host.out;
  }
}

TEST_F(RelaydLimits, WarnsWhenAnyoneMayStartSessions) {
  // One key entry in a file readable only by its owner; only the third case passes it.
  home_.write("keys", "ann secret-ann\n", 0600);
  struct Case {
    std::vector<std::string> args;
    bool warns;
  };
  // A wildcard listen address, IPv4 or IPv6, warns when no keys are given. The same address with
  // keys does not, and neither does loopback.
  const std::vector<Case> cases = {
      {{"-listen", "0.0.0.0:0"}, true},
      {{"-listen", "[::]:0"}, true},
      {{"-listen", "0.0.0.0:0", "-keys", home_.path("keys")}, false},
      {{"-listen", "127.0.0.1:0"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-data", home_.path("relay")});
    HostProcess relay(args, HostOptions{.home = home_.path(), .binary = QEL_RELAYD_BINARY});
    // Waits for the startup line before reading stderr, so the warning check sees the startup
    // output.
    ASSERT_TRUE(relay.waitForStderr("qel-relayd: state in", 10s)) << relay.stderrText();
    // c.args[1] is the listen address as given, port 0 included, so the expected warning echoes it
    // verbatim.
    std::string warning = "qel-relayd: WARNING: open to anyone on " + c.args[1] + " without -keys: whoever reaches "
                          "it can start sessions (60 an hour per address, 10000 open in all). Give -keys FILE to "
                          "let only your team in.\n";
    // Comparing found with `warns` checks both that the warning appears and that it does not
    // appear where it should not.
    EXPECT_EQ(relay.stderrText().find(warning) != std::string::npos, c.warns) << c.args[1] << relay.stderrText();
  }
}

TEST_F(RelaydLimits, ForwardedForIsBelievedOnlyFromATrustedProxy) {
  // Every try with this body is expected to get 404 until the limit is reached.
  const std::string wrong = R"({"code":"0000000000"})";
  struct Case {
    const char* name;
    std::string trust;
    bool anotherClientJoins;
  };
  // Loopback listed as a proxy, so the relay's own tests are trusted; or only a network the test
  // never connects from.
  const std::vector<Case> cases = {
      {"behind a listed proxy", "127.0.0.0/8,::1", true},
      {"from a peer that is not listed", "10.0.0.0/8", false},
  };
  for (const Case& c : cases) {
    TempHome home;
    home.makeDir("relay", 0700);
    RelaydProcess relay(home.path("relay"), {"-allow-unsigned", "-trust-proxy", c.trust});
    ASSERT_FALSE(relay.url().empty()) << relay.output();
    HttpResponse registered =
        call(relay, "POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
    std::string code = Json::parse(registered.body, nullptr, false).value("code", "");
    ASSERT_FALSE(code.empty()) << registered.body;
    auto join = [&](const std::string& body, const std::string& client) {
      // The first entry of the header is the same every time; only the second differs between
      // clients. This lets the test show which entry the relay counts.
      return call(relay, "POST", "/v1/agent/join", body, "", {{"X-Forwarded-For", "6.6.6.6, " + client}});
    };
    // Twenty wrong codes are each answered 404; the twenty-first try is refused before the code is
    // looked at.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(join(wrong, "203.0.113.1").status, 404) << c.name << " try " << i;
    HttpResponse refused = join(wrong, "203.0.113.1");
    EXPECT_EQ(refused.status, 429) << c.name;
    EXPECT_EQ(refused.body, "too many failed tries from this address; wait a minute\n");
    // With the right code from the second client: a trusted proxy makes that address a separate
    // count, so it joins. Without trust, every try is counted against the loopback peer, which is
    // already blocked.
    HttpResponse other = join(R"({"code":")" + code + R"("})", "203.0.113.2");
    EXPECT_EQ(other.status, c.anotherClientJoins ? 200 : 429) << c.name << ": " << other.body;

    // The real qel, from the relay's own machine, says why it cannot join.
    home.makeDir("agent");
    // The agent sends no forwarded header. Under trust its loopback address has no failures;
    // without trust loopback is the blocked address.
    HostRun qel = runHost({"join", relay.url(), code},
                          HostOptions{.home = home.path(), .cwd = home.path("agent"), .binary = QEL_AGENT_BINARY});
    std::string said = qel.out + qel.err;
    if (c.anotherClientJoins) {
      EXPECT_EQ(qel.exitCode, 0) << c.name << ": " << said;
    } else {
      EXPECT_NE(qel.exitCode, 0);
      EXPECT_NE(said.find("too many failed tries from this address; wait a minute"), std::string::npos) << said;
    }
  }
}

// Twelve requests of 8 MiB is 96 MiB sent over one session.
TEST_F(RelaydLimits, AnAnsweredRequestsBodyIsNotKept) {
  // An agent may send 64 MiB a request, one after another, for as long as the
  // session lasts: once the host has answered, the relay keeps none of it.
  RelaydProcess relay(home_.path("relay"), {"-allow-unsigned"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  HttpResponse registered =
      call(relay, "POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
  Json session = Json::parse(registered.body, nullptr, false);
  const std::string hostToken = session.value("host_token", "");
  HttpResponse joined = call(relay, "POST", "/v1/agent/join", Json{{"code", session.value("code", "")}}.dump());
  const std::string agentToken = Json::parse(joined.body, nullptr, false).value("agent_token", "");
  ASSERT_FALSE(agentToken.empty()) << registered.body << joined.body;

  constexpr int kRequests = 12;
  // An 8 MiB stdin field makes each request nearly 8 MiB as JSON.
  const std::string request = Json{{"op", "write"}, {"args", {"f"}}, {"stdin", std::string(8 << 20, 'x')}}.dump();
  for (int i = 0; i < kRequests; ++i) {
    HttpResponse submitted = call(relay, "POST", "/v1/agent/request", request, agentToken);
    std::string id = Json::parse(submitted.body, nullptr, false).value("id", "");
    ASSERT_FALSE(id.empty()) << submitted.status << submitted.body;
    // One full cycle: the host takes the request and replies, then the agent reads the reply at
    // once and deletes it.
    ASSERT_EQ(call(relay, "GET", "/v1/host/next", "", hostToken).status, 200);
    ASSERT_EQ(call(relay, "POST", "/v1/host/reply", Json{{"id", id}, {"output", "ok"}, {"exit_code", 0}}.dump(),
                   hostToken).status, 200);
    ASSERT_EQ(call(relay, "GET", "/v1/agent/reply/" + id + "?wait=0", "", agentToken).status, 200);
    ASSERT_EQ(call(relay, "DELETE", "/v1/agent/reply/" + id, "", agentToken).status, 200);
  }
  off_t kept = 0;
  // Both the database and its write-ahead log count; a file that is not there adds nothing.
  for (const char* file : {"relay.db", "relay.db-wal"}) {
    struct stat st {};
    if (stat(home_.path("relay/" + std::string(file)).c_str(), &st) == 0) kept += st.st_size;
  }
  // `*` binds before `<<`, so this is (12 * 8) << 20, or 96 MiB; half of it, 48 MiB, is the most
  // the files may hold.
  EXPECT_LT(kept, off_t{kRequests * 8 << 20} / 2) << "the relay's files after " << kRequests << " requests of 8 MiB";
}

TEST_F(RelaydLimits, TheEventsOfAnAgentsRequestsKeepOnlyWhatThePageShows) {
  // The relay keeps the newest 500 events of a session and answers 100 at a
  // time: whatever field the agent fills, an event of its request stays small.
  RelaydProcess relay(home_.path("relay"), {"-allow-unsigned"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  HttpResponse registered =
      call(relay, "POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
  HttpResponse joined = call(relay, "POST", "/v1/agent/join",
                             Json{{"code", Json::parse(registered.body, nullptr, false).value("code", "")}}.dump());
  const std::string agentToken = Json::parse(joined.body, nullptr, false).value("agent_token", "");
  ASSERT_FALSE(agentToken.empty()) << registered.body << joined.body;

  // 4 MiB placed in a different field of each request: the op, two args, say, and stdin.
  const std::string big(4 << 20, 'x');
  const std::vector<Json> requests = {
      {{"op", big}},
      {{"op", "read"}, {"args", {big, big}}},
      {{"op", "bash"}, {"say", big}},
      {{"op", "bash"}, {"stdin", big}},
  };
  for (const Json& r : requests) {
    HttpResponse submitted = call(relay, "POST", "/v1/agent/request", r.dump(), agentToken);
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    // wait=0 reads the events at once instead of waiting for new ones.
    HttpResponse events = call(relay, "GET", "/v1/agent/events?wait=0", "", agentToken);
    Json list = Json::parse(events.body, nullptr, false)["events"];
    ASSERT_TRUE(list.is_array() && !list.empty()) << events.body.substr(0, 200);
    // The newest event must stay under 40 KiB, about 1% of the 4 MiB field.
    EXPECT_LT(list.back().dump().size(), 40u * 1024) << r.dump().substr(0, 40);
  }
}

TEST_F(RelaydLimits, AnIPv6NetworkSharesItsTriesAcrossItsAddresses) {
  // One /64 is what a single home line or server is given: walking through
  // its addresses must not buy fresh guesses or fresh sessions.
  RelaydProcess relay(home_.path("relay"), {"-allow-unsigned", "-trust-proxy", "127.0.0.0/8", "-register-rate", "3"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  const std::string registration = R"({"group":"","host_info":"me@box","kind":"session","name":"a"})";
  // Unlike the earlier test, the header holds only the client address.
  auto from = [&](const std::string& path, const std::string& body, const std::string& client) {
    return call(relay, "POST", path, body, "", {{"X-Forwarded-For", client}}).status;
  };
  struct Case {
    const char* name;
    std::string path, body;
    int allowed, refused;
  };
  // The field `refused` holds the status every allowed try gets: 404 for wrong codes, 200 for
  // registrations.
  const std::vector<Case> cases = {
      {"wrong codes", "/v1/agent/join", R"({"code":"0000000000"})", 20, 404},
      {"new sessions", "/v1/host/register", registration, 3, 200},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < c.allowed; ++i)
      ASSERT_EQ(from(c.path, c.body, "2001:db8:1:2::" + std::to_string(i + 1)), c.refused) << c.name << " try " << i;
    EXPECT_EQ(from(c.path, c.body, "2001:db8:1:2:ffff:1:2:3"), 429) << c.name << ": another address of the same /64";
    // Upper case and brackets still name the same /64.
    EXPECT_EQ(from(c.path, c.body, "[2001:DB8:1:2::abcd]"), 429) << c.name << ": written another way";
    EXPECT_EQ(from(c.path, c.body, "2001:db8:1:3::1"), c.refused) << c.name << ": the next /64 is another network";
    EXPECT_EQ(from(c.path, c.body, "203.0.113.7"), c.refused) << c.name << ": IPv4 addresses stay one each";
  }
  // The audit trail still names the whole address.
  HttpResponse registered = call(relay, "POST", "/v1/host/register", registration, "",
                                 {{"X-Forwarded-For", "2001:db8:9:9::42"}});
  ASSERT_EQ(registered.status, 200) << registered.body;
  std::string code = Json::parse(registered.body, nullptr, false).value("code", "");
  // The relay binary run with -audit reads the data folder directly; its output must hold the full
  // address, not only its /64.
  HostRun audit = runHost({"-audit", code, "-data", home_.path("relay")},
                          HostOptions{.home = home_.path(), .binary = QEL_RELAYD_BINARY});
  EXPECT_NE(audit.out.find("2001:db8:9:9::42"), std::string::npos) << audit.out << audit.err;
}

TEST_F(RelaydLimits, WrongAccountKeysAreLimitedLikeWrongCodes) {
  home_.write("keys", "ann secret-ann\n", 0600);
  RelaydProcess relay(home_.path("relay"), {"-keys", home_.path("keys")});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  auto whoami = [&](const std::string& key) {
    return call(relay, "GET", "/v1/host/whoami", "", "", {{"X-QEL-Key", key}});
  };
  // Twenty wrong keys, each answered 401.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(whoami("guess-" + std::to_string(i)).status, 401);
  // The right key is refused too, since the count is per address and not per key.
  HttpResponse refused = whoami("secret-ann");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "too many failed tries from this address; wait a minute\n");
  // The real host, from the same loopback address, is refused and exits with code 1.
  HostRun host = runHost({"-relay", relay.url(), "-key", "secret-ann"}, HostOptions{.home = home_.path()});
  EXPECT_EQ(host.exitCode, 1);
  EXPECT_NE(host.out.find("the relay refused a new session: too many failed tries from this address"),
            std::string::npos)
      << host.out;
}

TEST_F(RelaydLimits, ALooseDataFolderAndDatabaseAreTightenedAndKeepTheirSessions) {
  // Precondition: the folder starts at 0755, so there is something to tighten.
  ASSERT_EQ(home_.mode("relay"), 0755u);
  RelaydProcess relay(home_.path("relay"), {"-allow-unsigned"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  EXPECT_TRUE(relay.waitForStderr("tightened " + home_.path("relay") + " from mode 0755 to 0700", 10s))
      << relay.output();
  HttpResponse registered =
      call(relay, "POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
  std::string code = Json::parse(registered.body, nullptr, false).value("code", "");
  ASSERT_FALSE(code.empty()) << registered.body;
  // Stopping with SIGTERM must give exit status 0, so the database is closed before the files are
  // loosened.
  ASSERT_EQ(relay.stop(SIGTERM), 0);

  // As a folder copied or made by hand leaves them.
  ASSERT_EQ(chmod(home_.path("relay").c_str(), 0755), 0);
  ASSERT_EQ(chmod(home_.path("relay/relay.db").c_str(), 0644), 0);
  ASSERT_TRUE(relay.start()) << relay.output();
  EXPECT_TRUE(relay.waitForStderr("tightened " + home_.path("relay/relay.db") + " from mode 0644 to 0600", 10s))
      << relay.output();
  EXPECT_EQ(home_.mode("relay"), 0700u);
  EXPECT_EQ(home_.mode("relay/relay.db"), 0600u);
  // The code registered before the restarts still joins, so tightening kept the stored sessions.
  EXPECT_EQ(call(relay, "POST", "/v1/agent/join", R"({"code":")" + code + R"("})").status, 200)
      << "the session registered before is still there";
  ASSERT_EQ(relay.stop(SIGTERM), 0);
  ASSERT_TRUE(relay.start());
  ASSERT_TRUE(relay.waitForStderr("qel-relayd: state in", 10s));
  // The third start finds both modes already tight and prints no tightening message.
  EXPECT_EQ(relay.output().find("tightened"), std::string::npos) << "nothing more to tighten: " << relay.output();
}

}  // namespace
}  // namespace qel::testing
