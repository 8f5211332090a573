// The test harness itself: the loopback relay spoken to over real HTTP, and the
// process and temp-folder helpers that every end-to-end test stands on.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <future>
#include <string>
#include <vector>

#include "host_process.h"
#include "loopback_relay.h"
#include "sys/http_client.h"
#include "temp_home.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using testing::HostOptions;
using testing::HostProcess;
using testing::LoopbackRelay;
using testing::RelayCall;
using testing::TempHome;

// A call to the relay as the host makes it.
HttpResponse call(const LoopbackRelay& relay, std::string method, std::string route, std::string token = "",
                  std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = relay.baseUrl() + route;
  request.body = std::move(body);
  request.headers = std::move(headers);
  // An empty token sends no Authorization header at all. The tests rely on this to reach the
  // relay's no-token answers: 404 from resume and 401 from reply.
  if (!token.empty()) request.setHeader("Authorization", "Bearer " + token);
  // The JSON content type is set only when there is a body. The recorded-call checks later expect
  // exactly one content-type header on a reply.
  if (!request.body.empty()) request.setHeader("Content-Type", "application/json");
  Result<HttpResponse> response = HttpClient(20s).send(request);
  // A transport failure counts as a nonfatal test failure. The caller then gets a default
  // HttpResponse, so later status and body comparisons fail plainly instead of dereferencing an
  // error.
  EXPECT_TRUE(response.ok()) << response.status().message();
  return response.ok() ? *response : HttpResponse{};
}

// Unlike call, poll returns the Result unchecked. Some tests expect the connection itself to fail,
// for example while the relay is down.
Result<HttpResponse> poll(const LoopbackRelay& relay, const std::string& token) {
  HttpRequest request;
  request.url = relay.baseUrl() + "/v1/host/next";
  request.setHeader("Authorization", "Bearer " + token);
  return HttpClient(20s).send(request);
}

// A poll on a thread of its own, once the relay holds it.
std::future<Result<HttpResponse>> heldPoll(LoopbackRelay& relay, const std::string& token) {
  // The count is taken before the poll starts, so the check below proves that exactly one new poll
  // reached the relay.
  int before = relay.pollCount();
  auto since = std::chrono::steady_clock::now();
  // The token is captured by value, so the worker thread does not depend on the caller's string.
  // The relay is captured by reference, so the future must finish before the relay is destroyed.
  auto result = std::async(std::launch::async, [&relay, token] { return poll(relay, token); });
  // The wait matches only a poll recorded after `since` whose status is still 0, meaning the relay
  // holds it unanswered. Older polls in calls() cannot satisfy it.
  EXPECT_TRUE(relay.waitForCall(
      [&](const RelayCall& c) { return c.route == "/v1/host/next" && c.at >= since && c.status == 0; }, 10s));
  EXPECT_EQ(relay.pollCount(), before + 1);
  return result;
}

// Each test gets a fresh LoopbackRelay, so sessions, queues, scripts and recorded calls never
// carry over between tests.
class RelayHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.listening());
    // Twenty seconds is well beyond the 10 s waits the tests use. A held poll therefore ends only
    // through enqueue, close, resume or setDown, never by its hold running out.
    relay_.setPollHold(20s);  // long enough that only the event under test ends a poll
  }
  LoopbackRelay relay_;
};

TEST_F(RelayHarness, BaseUrlIsLoopbackWithTheBasePath) {
  EXPECT_EQ(relay_.baseUrl(), "http://127.0.0.1:" + std::to_string(relay_.port()) + "/ack/qel");
  EXPECT_GT(relay_.port(), 0);
}

// requestJson leaves out the empty fourth argument and the zero fifth one, as the expected string
// shows. The queued text is handed back byte for byte as the body of the held poll's 200.
TEST_F(RelayHarness, HeldPollIsReleasedByEnqueue) {
  relay_.addSession("K1", "tok-1");
  auto pending = heldPoll(relay_, "tok-1");
  std::string request = LoopbackRelay::requestJson("r1", "read", {"a.txt"}, "", 0, "reading");
  EXPECT_EQ(request, R"({"id":"r1","op":"read","args":["a.txt"],"say":"reading"})");
  relay_.enqueue(request);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  Result<HttpResponse> answer = pending.get();
  ASSERT_TRUE(answer.ok()) << answer.status().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, request);
  EXPECT_EQ(relay_.queuedCount(), 0u);
  // The held poll was recorded with status 0 while it waited. Once answered, its recorded status
  // becomes 200.
  EXPECT_EQ(relay_.calls().back().status, 200);
}

TEST_F(RelayHarness, EmptyPollAnswers204AfterTheHoldTime) {
  relay_.addSession("K1", "tok-1");
  // This overrides the 20 s hold from SetUp, so a poll on an empty queue ends with 204 after 50
  // ms.
  relay_.setPollHold(50ms);
  Result<HttpResponse> answer = poll(relay_, "tok-1");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 204);
  EXPECT_EQ(answer->body, "");
}

// Scripted answers and queued requests come back in the order they were added, sharing one
// sequence. The 200 steps go through enqueue and all others through scriptPoll. The body "not json
// at all" shows that the relay passes queued text through without parsing it.
TEST_F(RelayHarness, ScriptedPollAnswersComeInOrderWithRequests) {
  relay_.addSession("K1", "tok-1");
  const std::string request = LoopbackRelay::requestJson("r1", "ping");
  struct Step {
    int status;
    std::string body;
  } steps[] = {{204, ""}, {409, "another host is polling"}, {200, request}, {503, "down for a moment"},
               {401, ""}, {200, "not json at all"}, {410, "gone"}};
  for (const Step& s : steps) {
    if (s.status == 200) relay_.enqueue(s.body);
    else relay_.scriptPoll(s.status, s.body);
  }
  for (const Step& s : steps) {
    HttpResponse answer = call(relay_, "GET", "/v1/host/next", "tok-1");
    EXPECT_EQ(answer.status, s.status) << s.body;
    EXPECT_EQ(answer.body, s.body);
  }
  // There are seven steps, so there are seven polls.
  EXPECT_EQ(relay_.pollCount(), 7);
}

// A request queued for "K2" is answered only to tok-2's poll, even though tok-1's poll was already
// held. The request queued with no code then releases tok-1's held poll.
TEST_F(RelayHarness, RequestForOneSessionIsNotTakenByAnother) {
  relay_.addSession("K1", "tok-1");
  relay_.addSession("K2", "tok-2");
  auto first = heldPoll(relay_, "tok-1");
  relay_.enqueue(LoopbackRelay::requestJson("r2", "ping"), "K2");
  EXPECT_EQ(call(relay_, "GET", "/v1/host/next", "tok-2").body, R"({"id":"r2","op":"ping"})");
  relay_.enqueue(LoopbackRelay::requestJson("r1", "ping"));
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first.get()->body, R"({"id":"r1","op":"ping"})");
}

TEST_F(RelayHarness, RegisterAndResumeKnowTheirTokens) {
  relay_.addAccount("key-1", "ann@example.com");
  // The account key travels in X-QEL-Key, not as a bearer token. Register answers with a generated
  // code and token ("K1", "tok-1") and a web link of baseUrl() + "/s/" + code.
  HttpResponse registered = call(relay_, "POST", "/v1/host/register", "",
                                 R"({"group":"","host_info":"h","kind":"session","name":"w-default"})",
                                 {{"X-QEL-Key", "key-1"}, {"X-QEL-Version", "dev"}});
  EXPECT_EQ(registered.status, 200);
  EXPECT_EQ(registered.body, R"({"code":"K1","host_token":"tok-1","owner":"ann@example.com","web":")" +
                                 relay_.baseUrl() + R"(/s/K1"})");
  ASSERT_EQ(relay_.sessions().size(), 1u);
  EXPECT_EQ(relay_.sessions()[0].name, "w-default");
  EXPECT_EQ(relay_.sessions()[0].kind, "session");

  // At first the resume body carries only joined and web. After the three setters it also carries
  // agent_online and owner.
  HttpResponse resumed = call(relay_, "POST", "/v1/host/resume", "tok-1");
  EXPECT_EQ(resumed.status, 200);
  EXPECT_EQ(resumed.body, R"({"joined":false,"web":")" + relay_.baseUrl() + R"(/s/K1"})");
  relay_.setJoined(true);
  relay_.setAgentOnline(false);
  relay_.setOwner("bob");
  EXPECT_EQ(call(relay_, "POST", "/v1/host/resume", "tok-1").body,
            R"({"joined":true,"agent_online":false,"owner":"bob","web":")" + relay_.baseUrl() + R"(/s/K1"})");
  // On resume, both an unknown token and no token at all give 404.
  EXPECT_EQ(call(relay_, "POST", "/v1/host/resume", "tok-unknown").status, 404);
  EXPECT_EQ(call(relay_, "POST", "/v1/host/resume").status, 404);

  // Scripts are used once, then the default comes back.
  relay_.scriptRegister(500, "try later");
  // Scripts queue up and are used once each, in order: first the 500, then the 200 with code Q9.
  // The third register gets the default answer again, and its code K2 shows the scripted registers
  // did not use up a generated code.
  relay_.scriptRegister(200, R"({"code":"Q9","host_token":"given"})");
  HttpResponse refused = call(relay_, "POST", "/v1/host/register", "", "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "try later");
  EXPECT_EQ(call(relay_, "POST", "/v1/host/register", "", "{}").body, R"({"code":"Q9","host_token":"given"})");
  // The host_token inside a scripted 200 body becomes a known token, so resume accepts it.
  EXPECT_EQ(call(relay_, "POST", "/v1/host/resume", "given").status, 200);  // a scripted token is known
  EXPECT_NE(call(relay_, "POST", "/v1/host/register", "", "{}").body.find(R"("code":"K2")"), std::string::npos);
  // A scripted resume also lasts for one call. The next resume gets the default 200.
  relay_.scriptResume(500, "relay trouble");
  EXPECT_EQ(call(relay_, "POST", "/v1/host/resume", "tok-1").status, 500);
  EXPECT_EQ(call(relay_, "POST", "/v1/host/resume", "tok-1").status, 200);
}

// Closing answers the held poll with 410 and marks the session closed. Later polls and resumes
// with that token also get 410, while an unknown token still gets 401.
TEST_F(RelayHarness, CloseEndsTheSessionForItsPolls) {
  relay_.addSession("K1", "tok-1");
  auto held = heldPoll(relay_, "tok-1");
  EXPECT_EQ(call(relay_, "POST", "/v1/host/close", "tok-1").status, 200);
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get()->status, 410);
  EXPECT_EQ(call(relay_, "GET", "/v1/host/next", "tok-1").status, 410);
  EXPECT_EQ(call(relay_, "POST", "/v1/host/resume", "tok-1").status, 410);
  EXPECT_EQ(call(relay_, "GET", "/v1/host/next", "tok-other").status, 401);
  EXPECT_TRUE(relay_.sessions()[0].closed);
}

// A resume answers 204 to a poll already held under the same token. The poll left over from an
// earlier host process therefore cannot take the next request, and the following poll receives it
// instead.
TEST_F(RelayHarness, ResumeSendsTheEarlierProcessHeldPollAway) {
  relay_.addSession("K1", "tok-1");
  auto stale = heldPoll(relay_, "tok-1");
  EXPECT_EQ(call(relay_, "POST", "/v1/host/resume", "tok-1").status, 200);
  ASSERT_EQ(stale.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stale.get()->status, 204);
  relay_.enqueue(LoopbackRelay::requestJson("r1", "ping"));
  EXPECT_EQ(call(relay_, "GET", "/v1/host/next", "tok-1").status, 200);
}

TEST_F(RelayHarness, PollOfACallerThatHasGoneDoesNotTakeTheRequest) {
  relay_.addSession("K1", "tok-1");
  // A poll whose caller disappears while it is held, as when a host is killed.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // htons and htonl convert the port and the loopback address to network byte order.
  addr.sin_port = htons(static_cast<uint16_t>(relay_.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The path must include the "/ack/qel" base path by hand. The empty line ends the headers of a
  // GET with no body.
  std::string get = "GET /ack/qel/v1/host/next HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-1\r\n\r\n";
  ASSERT_EQ(write(sock, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  // No time filter is needed here, because this raw poll is the first call of the test.
  ASSERT_TRUE(relay_.waitForCall([](const RelayCall& c) { return c.route == "/v1/host/next" && c.status == 0; }, 10s));
  // Closing the socket while the poll is held is what makes its caller gone. The relay must then
  // give the next request to the live poll below.
  close(sock);

  auto live = heldPoll(relay_, "tok-1");
  relay_.enqueue(LoopbackRelay::requestJson("r1", "ping"));
  ASSERT_EQ(live.wait_for(10s), std::future_status::ready);
  Result<HttpResponse> answer = live.get();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->body, R"({"id":"r1","op":"ping"})");
}

TEST_F(RelayHarness, RepliesEventsAndFeedbackAreRecorded) {
  relay_.addSession("K7", "tok-7");
  EXPECT_EQ(call(relay_, "POST", "/v1/host/reply", "tok-7", R"({"id":"r1","output":"pong","exit_code":0})").status,
            200);
  // waitForReply finds a recorded reply by its "id" field. r2 was never sent, so the short 10 ms
  // wait comes back empty.
  std::optional<std::string> reply = relay_.waitForReply("r1", 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"id":"r1","output":"pong","exit_code":0})");
  EXPECT_FALSE(relay_.waitForReply("r2", 10ms));

  HttpResponse answer = call(relay_, "POST", "/v1/host/event", "tok-7", R"({"kind":"settings","mode":"ask"})");
  EXPECT_EQ(answer.status, 200);
  // The default event answer echoes the session code.
  EXPECT_EQ(answer.body, R"({"code":"K7"})");
  relay_.scriptEvent(200, R"({"agent_online":false,"code":"K7"})");
  EXPECT_EQ(call(relay_, "POST", "/v1/host/event", "tok-7", R"({"kind":"user","text":"hi"})").body,
            R"({"agent_online":false,"code":"K7"})");
  // waitForEventKind matches on the event's "kind" field and returns the whole recorded body.
  EXPECT_EQ(relay_.waitForEventKind("user", 5s), R"({"kind":"user","text":"hi"})");
  EXPECT_EQ(relay_.events().size(), 2u);

  EXPECT_EQ(call(relay_, "POST", "/v1/host/feedback", "tok-7", R"({"content":"nice"})").status, 200);
  // scriptAnswer works by route. The 502 feedback is still recorded, as the list below shows.
  relay_.scriptAnswer("/v1/host/feedback", 502, "bad gateway");
  EXPECT_EQ(call(relay_, "POST", "/v1/host/feedback", "tok-7", R"({"content":"again"})").status, 502);
  EXPECT_EQ(relay_.feedbacks(), (std::vector<std::string>{R"({"content":"nice"})", R"({"content":"again"})"}));

  // Without a known token nothing is stored.
  EXPECT_EQ(call(relay_, "POST", "/v1/host/reply", "", R"({"id":"r3"})").status, 401);
  EXPECT_EQ(call(relay_, "POST", "/v1/host/event", "nobody", R"({"kind":"user"})").status, 401);
  EXPECT_EQ(relay_.replies().size(), 1u);
  EXPECT_EQ(relay_.events().size(), 2u);

  // The first recorded call is the reply. header() finds "AUTHORIZATION" in any case, the stored
  // header keys are lowercase, and token() is the value after "Bearer ".
  RelayCall first = relay_.calls().front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/ack/qel/v1/host/reply");
  EXPECT_EQ(first.route, "/v1/host/reply");
  EXPECT_EQ(first.header("AUTHORIZATION"), "Bearer tok-7");
  EXPECT_EQ(first.headers.count("content-type"), 1u);
  EXPECT_EQ(first.token(), "tok-7");
  EXPECT_EQ(first.status, 200);
}

TEST_F(RelayHarness, OtherEndpointsAnswerAsConfigured) {
  relay_.addAccount("good-key", "ann");
  relay_.addSession("K3", "tok-3");
  relay_.setVersionJson(R"({"version":"1.2.0","sha256":{}})");
  // The literal is split after "\x7f" so that "E" is not read as another hex digit. The length 6
  // keeps the embedded NUL byte, which would otherwise end the string.
  relay_.setAsset("qel-host-Linux-x86_64", std::string("\x7f" "ELF\0\1", 6));
  struct Case {
    std::string method, route;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // "*" is the marker that skips the body comparison in the loop below.
    std::string body;  // "*": not compared
  } cases[] = {
      {"GET", "/v1/host/whoami", {{"X-QEL-Key", "good-key"}}, 200, R"({"Account":"ann"})"},
      {"GET", "/v1/host/whoami", {{"X-QEL-Key", "bad-key"}}, 401, "invalid account key"},
      {"GET", "/v1/host/whoami", {}, 401, "invalid account key"},
      {"GET", "/healthz", {}, 200, "ok"},
      {"GET", "/version.json", {}, 200, R"({"version":"1.2.0","sha256":{}})"},
      {"GET", "/dl/qel-host-Linux-x86_64", {}, 200, std::string("\x7f" "ELF\0\1", 6)},
      {"GET", "/dl/other", {}, 404, "*"},
      {"GET", "/join/K3", {}, 200, "*"},
      {"GET", "/join/K4", {}, 404, "*"},
      {"GET", "/v1/host/register", {}, 405, "*"},
      {"POST", "/v1/host/next", {}, 405, "*"},
      {"GET", "/v1/host/nothing", {}, 404, "*"},
  };
  for (const Case& c : cases) {
    HttpResponse answer = call(relay_, c.method, c.route, "", "", c.headers);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.route;
    if (c.body != "*") {
      EXPECT_EQ(answer.body, c.body) << c.route;
    }
  }
  // The join page for a known code mentions that code.
  EXPECT_NE(call(relay_, "GET", "/join/K3").body.find("K3"), std::string::npos);
  // An empty scripted body is allowed, and the script is used once.
  relay_.scriptAnswer("/healthz", 503, "");
  EXPECT_EQ(call(relay_, "GET", "/healthz").status, 503);
  EXPECT_EQ(call(relay_, "GET", "/healthz").status, 200);
}

TEST_F(RelayHarness, DownRefusesConnectionsAndComesBackWithItsState) {
  relay_.addSession("K1", "tok-1");
  auto held = heldPoll(relay_, "tok-1");
  int port = relay_.port();
  // Going down breaks the held poll's connection and refuses new connections.
  relay_.setDown(true);
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(held.get().ok());  // the held poll lost its connection
  EXPECT_FALSE(poll(relay_, "tok-1").ok());
  EXPECT_FALSE(relay_.listening());

  // setDown(false) reports whether listening resumed. It listens on the same port and keeps
  // sessions and tokens.
  ASSERT_TRUE(relay_.setDown(false));
  EXPECT_EQ(relay_.port(), port);
  relay_.scriptPoll(409, "busy");
  EXPECT_EQ(call(relay_, "GET", "/v1/host/next", "tok-1").status, 409);  // the token is still known
  std::vector<RelayCall> calls = relay_.calls();
  // The held poll was recorded with status -1 once its connection was dropped.
  EXPECT_EQ(calls[0].status, -1);  // dropped
}

// waitForCalls matches either the route or the full path, as both forms below show. A fourth poll
// never comes, so asking for four times out.
TEST_F(RelayHarness, WaitForCallsSeesCallsFromOtherThreads) {
  relay_.addSession("K1", "tok-1");
  relay_.setPollHold(10ms);
  auto polls = std::async(std::launch::async, [&] {
    for (int i = 0; i < 3; i++) (void)poll(relay_, "tok-1");
  });
  EXPECT_TRUE(relay_.waitForCalls("/v1/host/next", 3, 10s));
  EXPECT_TRUE(relay_.waitForCalls("/ack/qel/v1/host/next", 3, 10s));
  EXPECT_FALSE(relay_.waitForCalls("/v1/host/next", 4, 20ms));
  // get() joins the polling thread before the fixture's relay is destroyed.
  polls.get();
}

// --- The process and temp-folder helpers, run against /bin/sh.

HostOptions shell(const TempHome& home) {
  HostOptions o;
  o.home = home.path();
  // /bin/sh stands in for the host binary, so these tests check only the harness.
  o.binary = "/bin/sh";
  return o;
}

TEST(HostProcessHarness, EnvironmentIsHermetic) {
  TempHome home;
  // The variables are set in the test's own environment and must not reach the child. They are
  // unset before the ASSERTs, so a failing assertion does not leave them set for later tests.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("QEL_KEY", "from-the-developer", 1);
  setenv("https_proxy", "http://proxy.invalid:1", 1);
  HostOptions o = shell(home);
  o.env["QEL_LANG"] = "zh";
  // A value of nullopt removes a variable the harness would otherwise pass on. A string value adds
  // or replaces one.
  o.env["TERM"] = std::nullopt;
  testing::HostRun run = testing::runHost({"-c", "env; pwd"}, o, 10s);
  unsetenv("LC_ALL");
  unsetenv("QEL_KEY");
  unsetenv("https_proxy");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("HOME=" + home.path() + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("QEL_NO_UPDATE=1\n"), std::string::npos);
  EXPECT_NE(run.out.find("QEL_LANG=zh\n"), std::string::npos);
  EXPECT_EQ(run.out.find("LC_ALL="), std::string::npos);
  EXPECT_EQ(run.out.find("QEL_KEY="), std::string::npos);
  EXPECT_EQ(run.out.find("https_proxy="), std::string::npos);
  EXPECT_EQ(run.out.find("TERM="), std::string::npos);
  // The last line is pwd's output. Without a cwd option, the child starts in HOME.
  EXPECT_NE(run.out.find("\n" + home.path() + "\n"), std::string::npos);  // started in HOME
}

TEST(HostProcessHarness, StdinStdoutStderrAndExitCode) {
  TempHome home;
  ASSERT_TRUE(home.makeDir("work"));
  HostOptions o = shell(home);
  o.cwd = home.path("work");
  // The script prints its folder, echoes one line, writes to stderr, copies the rest of stdin with
  // cat, then exits 3.
  HostProcess p({"-c", "pwd; read line; echo \"got $line\"; echo oops >&2; cat; exit 3"}, o);
  ASSERT_GT(p.pid(), 0);
  // waitForStdout looks for the text anywhere in the stdout collected so far.
  EXPECT_TRUE(p.waitForStdout(home.path("work"), 10s));
  EXPECT_TRUE(p.writeStdin("hello\n"));
  EXPECT_TRUE(p.waitForStdout("got hello\n", 10s));
  EXPECT_TRUE(p.waitForStderr("oops\n", 10s));
  // "rest" has no newline, so cat copies it as is. Closing stdin gives cat end of file, and the
  // script goes on to exit 3.
  EXPECT_TRUE(p.writeStdin("rest"));
  p.closeStdin();
  EXPECT_EQ(p.waitExit(10s), 3);
  EXPECT_TRUE(p.stdoutText().ends_with("got hello\nrest"));
  // waitForStdout returns false at once here, without waiting 10 s, because the process has ended.
  // writeStdin also fails once the process is gone.
  EXPECT_FALSE(p.waitForStdout("never printed", 10s));  // returns at once: output has ended
  EXPECT_FALSE(p.writeStdin("late"));
}

TEST(HostProcessHarness, SignalEndsItWithMinusTheSignal) {
  TempHome home;
  // With exec, cat replaces the shell in the same process, so SIGTERM reaches the very process
  // that waitExit watches.
  HostProcess p({"-c", "echo ready; exec cat"}, shell(home));
  ASSERT_TRUE(p.waitForStdout("ready", 10s));
  // Within 10 ms the process is still running, so waitExit gives an empty result.
  EXPECT_FALSE(p.waitExit(10ms));
  EXPECT_TRUE(p.sendSignal(SIGTERM));
  // A death by signal is reported as the negated signal number.
  EXPECT_EQ(p.waitExit(10s), -SIGTERM);
  EXPECT_FALSE(p.sendSignal(SIGTERM));
}

TEST(HostProcessHarness, MissingBinaryFailsToStart) {
  TempHome home;
  HostOptions o = shell(home);
  o.binary = home.path("no-such-program");
  ::testing::TestPartResultArray failures;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    HostProcess p({}, o);
    EXPECT_EQ(p.pid(), -1);
    // With no process started, waitExit has nothing to report.
    EXPECT_EQ(p.waitExit(10ms), std::nullopt);
  }
  EXPECT_EQ(failures.size(), 1);
}

#ifdef __linux__
TEST(HostProcessHarness, DestructorEndsTheWholeProcessGroup) {
  TempHome home;
  int leftover = -1;
  pid_t child = -1;
  {
    // cat is started in the background, its pid is printed as "child N", and the shell waits for
    // it.
    HostProcess p({"-c", "cat </dev/zero >/dev/null & echo \"child $!\"; wait"}, shell(home));
    ASSERT_TRUE(p.waitForStdout("\n", 10s));
    // substr(6) skips the six characters of "child ".
    child = std::stoi(p.stdoutText().substr(6));
    // A pidfd refers to the child even after its pid could be reused. It is opened while p is
    // still alive, before the destructor runs at the closing brace.
    leftover = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(leftover, 0);
  }
  // The pidfd becomes readable once the child has ended.
  pollfd fd{leftover, POLLIN, 0};
  // This calls ::poll, because the arguments do not match the file's own poll. The pidfd becomes
  // readable within 10000 ms only if the destructor ended the background child and not just sh.
  EXPECT_EQ(poll(&fd, 1, 10000), 1) << "process " << child << " survived";
  close(leftover);
}
#endif

TEST(TempHomeHarness, FilesKeepTheirModesAndEverythingIsRemoved) {
  std::string root;
  {
    TempHome home;
    root = home.path();
    // The temporary root is private, with mode 0700.
    EXPECT_EQ(home.mode(""), 0700u);
    // write creates missing parent folders, which get mode 0755, and gives the file the mode it is
    // asked for.
    ASSERT_TRUE(home.write("a/b/secret", "s", 0600));
    EXPECT_EQ(home.read("a/b/secret"), "s");
    EXPECT_EQ(home.mode("a/b/secret"), 0600u);
    EXPECT_EQ(home.mode("a"), 0755u);
    ASSERT_TRUE(home.makeDir("locked/inner", 0700));
    ASSERT_TRUE(home.write("locked/inner/f", "x"));
    // The inner folder is made unreadable, so the cleanup at the end of the scope must still
    // remove it.
    ASSERT_EQ(chmod(home.path("locked/inner").c_str(), 0), 0);
    EXPECT_FALSE(home.read("missing"));
    EXPECT_FALSE(home.exists("missing"));
  }
  struct stat st;
  // lstat fails after the scope, which shows the whole folder was removed.
  EXPECT_NE(lstat(root.c_str(), &st), 0);
}

}  // namespace
}  // namespace qel
