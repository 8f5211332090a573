// qel-relayd against strangers: what one connection without any credential
// can make it hold, and for how long. Each attack runs against the real
// binary; its memory is read from /proc as a generous bound, not a timing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "raw_socket.h"
#include "relayd_process.h"
#include "sys/http_client.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr long kMemoryBoundKiB = 64 * 1024;  // what an attack may add to the relay's memory

class RelaydLimits : public ::testing::Test {
 protected:
  void SetUp() override { home_.makeDir("relay"); }

  HttpResponse call(const RelaydProcess& relay, std::string method, const std::string& path, std::string body = "",
                    const std::string& token = "") {
    HttpRequest r{.method = std::move(method), .url = relay.url() + path, .body = std::move(body)};
    if (!token.empty()) r.setHeader("Authorization", "Bearer " + token);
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
  long before = memoryKiB(relay.pid());
  struct Case {
    const char* name;
    std::string start, piece;
  };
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
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 431", 0) == 0) << c.name << ": " << answer.substr(0, 80);
  }
  long after = memoryKiB(relay.pid());
  EXPECT_LT(after - before, kMemoryBoundKiB) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(call(relay, "GET", "/healthz").status, 200);
}

TEST_F(RelaydLimits, BodiesPastTheRoutesLimitAre413WithoutBeingHeld) {
  RelaydProcess relay(home_.path("relay"));
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  long before = memoryKiB(relay.pid());
  // A chunked join body (1 MiB is the join's limit) counted as it comes.
  {
    RawSocket s(relay.port());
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
    ASSERT_TRUE(s.send("POST /v1/agent/join HTTP/1.1\r\nHost: x\r\nContent-Length: 67108864\r\n\r\n"));
    std::string answer = s.receive(5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 80);
  }
  // The large routes take a large body only with a credential.
  {
    RawSocket s(relay.port());
    ASSERT_TRUE(s.send("POST /v1/agent/request HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n"));
    std::string answer = s.receive(5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer.substr(0, 80);
  }
  // Eight pending bodies, each as large as the join allows, then left hanging.
  std::vector<RawSocket> pending;
  for (int i = 0; i < 8; ++i) {
    pending.emplace_back(relay.port());
    ASSERT_TRUE(pending.back().send("POST /v1/agent/join HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                                    std::string(1048575, '{')));
  }
  EXPECT_EQ(call(relay, "GET", "/healthz").status, 200);
  long after = memoryKiB(relay.pid());
  EXPECT_LT(after - before, kMemoryBoundKiB) << before << " KiB before, " << after << " KiB after";
}

TEST_F(RelaydLimits, ASlowLorisIsClosedAtTheHeaderDeadline) {
  RelaydProcess relay(home_.path("relay"), {"-header-timeout", "2"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  RawSocket s(relay.port());
  ASSERT_TRUE(s.send("GET /healthz HTTP/1.1\r\n"));
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // One header byte every 200 ms: each byte is progress, the whole header is not.
  while (!closed && std::chrono::steady_clock::now() - start < 15s) {
    if (!s.send("X")) break;
    closed = s.closedWithin(200ms);
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 8s) << "the trickle was served for " << std::chrono::duration_cast<std::chrono::seconds>(took).count()
                      << " s";
  EXPECT_GE(took, 1500ms) << "closed before its deadline";
  EXPECT_EQ(call(relay, "GET", "/healthz").status, 200);
}

TEST_F(RelaydLimits, PastTheConnectionCapTheOldestIdleGoAndAFreshJoinIsServed) {
  RelaydProcess relay(home_.path("relay"), {"-max-connections", "40", "-allow-unsigned"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  HttpResponse registered =
      call(relay, "POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  std::string code = Json::parse(registered.body).value("code", "");
  // A held poll is at work, not idle: it is never the one shed.
  RawSocket poll(relay.port());
  ASSERT_TRUE(poll.send("GET /v1/host/next HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        Json::parse(registered.body).value("host_token", "") + "\r\n\r\n"));
  HttpResponse first = call(relay, "POST", "/v1/agent/join", R"({"code":")" + code + R"("})");
  std::string agent = Json::parse(first.body, nullptr, false).value("agent_token", "");
  ASSERT_FALSE(agent.empty()) << first.body;
  bool held = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !held && std::chrono::steady_clock::now() < end;)
    held = Json::parse(call(relay, "GET", "/v1/agent/status", "", agent).body, nullptr, false)
               .value("host_online", false);
  ASSERT_TRUE(held) << "the poll is not held";

  std::vector<RawSocket> idle;
  for (int i = 0; i < 60; ++i) {
    idle.emplace_back(relay.port());
    ASSERT_TRUE(idle.back().connected());
    if (i == 0) {
      ASSERT_TRUE(idle.back().send("GET /heal"));  // half a request is idle too
    }
  }
  HttpResponse join = call(relay, "POST", "/v1/agent/join", R"({"code":")" + code + R"("})");
  EXPECT_EQ(join.status, 200) << join.body;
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
  for (const Case& c : cases) EXPECT_EQ(call(relay, "POST", c.path, c.body, c.token).status, 400) << c.name;
  EXPECT_EQ(call(relay, "GET", "/healthz").status, 200) << relay.output();
  HttpResponse fine = call(relay, "POST", "/v1/host/event", R"({"kind":"x","deep":)" + arrays(127) + "}", hostToken);
  EXPECT_EQ(fine.status, 200) << "nesting within the bound is taken: " << fine.body;
}

}  // namespace
}  // namespace qel::testing
