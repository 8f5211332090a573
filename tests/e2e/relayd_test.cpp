// qel-relayd as users meet it: a real qel-host pairs with it, an agent (plain
// HTTP here, as the qel command speaks it) joins and sends requests, the relay
// restarts in the middle, a second computer tries the same session, bad calls
// arrive, and it serves TLS when given a certificate.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "agent_flow.h"
#include "host_process.h"
#include "raw_socket.h"
#include "relayd_process.h"
#include "sys/http_client.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The agent's side of the relay over HTTP.
class Agent {
 public:
  // Holds the relay's base URL and, after a successful join, the agent token that every later call
  // sends.
  explicit Agent(std::string relay) : relay_(std::move(relay)) {}

  // The bearer header is sent only once a token exists, and Content-Type only with a body; a
  // transport failure becomes a response with status 0, so tests compare status codes without
  // checking a Result.
  HttpResponse call(std::string method, const std::string& path, std::string body = "") const {
    HttpRequest r;
    r.method = std::move(method);
    r.url = relay_ + path;
    r.body = std::move(body);
    if (!token_.empty()) r.setHeader("Authorization", "Bearer " + token_);
    if (!r.body.empty()) r.setHeader("Content-Type", "application/json");
    // The 40-second client timeout is well above the 5-second server wait used by reply, so long
    // polls end on the relay's side.
    Result<HttpResponse> answer = HttpClient(40s).send(r);
    return answer.ok() ? *answer : HttpResponse{0, answer.status().message(), ""};
  }
  // The token is kept only from a 200 answer with a JSON object body; any other answer clears an
  // earlier token, and the result reports whether one is now held.
  bool join(const std::string& code) {
    HttpResponse a = call("POST", "/v1/agent/join", R"({"code":")" + code + R"("})");
    // Parsing without exceptions returns a discarded value on bad JSON, which is_object rejects.
    Json body = Json::parse(a.body, nullptr, false);
    token_ = a.status == 200 && body.is_object() ? body.value("agent_token", "") : "";
    return !token_.empty();
  }
  // Returns the queued request's id, or empty on any non-200 answer or an unparsable body.
  std::string submit(const std::string& request) const {
    HttpResponse a = call("POST", "/v1/agent/request", request);
    Json body = Json::parse(a.body, nullptr, false);
    return a.status == 200 && body.is_object() ? body.value("id", "") : "";
  }
  // The reply's JSON, waiting up to `bound`; empty when none came.
  Json reply(const std::string& id, std::chrono::seconds bound = 20s) const {
    // Each fetch asks the relay to wait up to 5 seconds. A 204 (nothing yet) or a 0 (transport
    // failure) tries again until the bound; any other status gives up at once. With the 20-second
    // default that is about four long polls.
    for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
      HttpResponse a = call("GET", "/v1/agent/reply/" + id + "?wait=5");
      if (a.status == 200) {
        Json body = Json::parse(a.body, nullptr, false);
        return body.is_object() ? body : Json::object();
      }
      if (a.status != 204 && a.status != 0) return Json::object();
    }
    return Json::object();
  }
  const std::string& token() const { return token_; }

 private:
  std::string relay_;
  std::string token_;
};

// A plain GET on a connection of its own, for a test to drop; the relay
// closes it once it has answered.
std::string rawGet(const std::string& target, const std::string& token) {
  // Connection: close makes the relay close the socket after answering, and the fixed Host header
  // is enough for the relay. Used with RawSocket so a test can drop the connection after reading
  // only part of the answer.
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token +
         "\r\n\r\n";
}

class Relayd : public ::testing::Test {
 protected:
  // work is the host's working directory, and relay is the relay's data directory.
  void SetUp() override {
    home_.makeDir("work");
    home_.makeDir("relay");
  }

  // Each host runs in the shared work directory but can be given a different home, which is how
  // the second-computer test gets a separate identity.
  std::unique_ptr<HostProcess> startHost(const RelaydProcess& relay, const std::string& home) {
    return std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay.url()},
                                         HostOptions{.home = home, .cwd = home_.path("work")});
  }
  // The pairing code the host shows once it has registered.
  static std::string codeOf(HostProcess& host, const std::string& url) {
    std::string marker = "qel join " + url + " ";
    // Returns empty if the join line does not appear within 15 seconds, which the callers assert
    // against.
    if (!host.waitForStdout(marker, 15s)) return "";
    std::string out = host.stdoutText();
    size_t at = out.find(marker) + marker.size();
    return out.substr(at, out.find('\n', at) - at);
  }

  TempHome home_;
};

TEST_F(Relayd, HostPairsAndAnswersTheAgentsRequests) {
  RelaydProcess relay(home_.path("relay"));
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  // With no TLS options the relay serves plain HTTP on loopback at the port it reports.
  EXPECT_EQ(relay.url(), "http://127.0.0.1:" + std::to_string(relay.port()));
  // The relay's database file must be readable by its owner only.
  EXPECT_EQ(home_.mode("relay/relay.db"), 0600u);

  auto host = startHost(relay, home_.path());
  std::string code = codeOf(*host, relay.url());
  ASSERT_FALSE(code.empty()) << host->stdoutText() << host->stderrText();
  EXPECT_TRUE(host->waitForStdout("Connected to " + relay.url(), 10s));

  Agent agent(relay.url());
  ASSERT_TRUE(agent.join(code));
  // The command runs in the host's work directory, which $PWD shows in the reply.
  std::string id = agent.submit(R"({"op":"bash","stdin":"echo hi from $PWD"})");
  ASSERT_FALSE(id.empty());
  Json reply = agent.reply(id);
  EXPECT_EQ(reply.value("output", ""), "hi from " + home_.path("work") + "\n") << reply.dump();
  EXPECT_EQ(reply.value("exit_code", -1), 0);

  std::string write = agent.submit(R"({"op":"write","args":["notes.txt"],"stdin":"relayed\n"})");
  EXPECT_EQ(agent.reply(write).value("exit_code", -1), 0);
  EXPECT_EQ(home_.read("work/notes.txt"), "relayed\n");
  // The reply can still be fetched after it has been read; DELETE is the acknowledgement.
  EXPECT_EQ(agent.call("GET", "/v1/agent/reply/" + id).status, 200) << "kept until acknowledged, and a while after";
  EXPECT_EQ(agent.call("DELETE", "/v1/agent/reply/" + id).status, 200);
}

TEST_F(Relayd, RestartLosesNothingQueuedAndBothSidesResume) {
  RelaydProcess relay(home_.path("relay"));
  auto host = startHost(relay, home_.path());
  std::string code = codeOf(*host, relay.url());
  ASSERT_FALSE(code.empty()) << host->stdoutText();
  Agent agent(relay.url());
  ASSERT_TRUE(agent.join(code));

  // The relay crashes under a running host, which reconnects by itself.
  ASSERT_TRUE(relay.stop(SIGKILL));
  ASSERT_TRUE(relay.start()) << relay.output();
  std::string id = agent.submit(R"({"op":"bash","stdin":"echo after the crash"})");
  ASSERT_FALSE(id.empty());
  // The 40-second bound gives the host time to notice the crash and reconnect before the reply is
  // due.
  EXPECT_EQ(agent.reply(id, 40s).value("output", ""), "after the crash\n") << host->stdoutText();

  // A request queued while the host is away outlives a relay restart too.
  host->closeStdin();
  ASSERT_EQ(host->waitExit(10s), 0);
  std::string queued = agent.submit(R"({"op":"bash","stdin":"echo queued"})");
  ASSERT_FALSE(queued.empty());
  // SIGTERM gives the relay a clean shutdown with exit status 0, unlike the SIGKILL above.
  ASSERT_EQ(relay.stop(SIGTERM), 0) << relay.output();
  ASSERT_TRUE(relay.start());
  auto again = startHost(relay, home_.path());
  // Either text counts: first the longer one is awaited for up to 10 seconds, then the shorter one
  // for up to one more second.
  EXPECT_TRUE(again->waitForStdout("resumed session app", 10s) || again->waitForStdout("resumed session", 1s))
      << again->stdoutText();
  EXPECT_EQ(agent.reply(queued).value("output", ""), "queued\n") << again->stdoutText() << relay.output();
}

TEST_F(Relayd, ASecondComputerCannotTakeOverTheSession) {
  RelaydProcess relay(home_.path("relay"));
  auto host = startHost(relay, home_.path());
  std::string code = codeOf(*host, relay.url());
  ASSERT_FALSE(code.empty());

  // The same saved session (code and host token) on another computer: its
  // device key differs, so the relay refuses it and it gets a session of its own.
  TempHome other;
  // The saved session file is copied with owner-only mode into a different home, which gives a
  // different device key with the same code and host token.
  std::optional<std::string> saved = home_.read(".qel-host/sessions/work-default.json");
  ASSERT_TRUE(saved);
  other.write(".qel-host/sessions/work-default.json", *saved, 0600);
  auto intruder = startHost(relay, other.path());
  std::string second = codeOf(*intruder, relay.url());
  EXPECT_FALSE(second.empty()) << intruder->stdoutText();
  EXPECT_NE(second, code);
  // The copy announces that the saved session has expired and registers a fresh session with a
  // different code.
  EXPECT_NE(intruder->stdoutText().find("Saved session " + code + " has expired"), std::string::npos)
      << intruder->stdoutText();

  Agent agent(relay.url());
  ASSERT_TRUE(agent.join(code));
  std::string id = agent.submit(R"({"op":"ping"})");
  // Raw replies carry "pong" with no newline; the qel command adds one when it prints.
  EXPECT_EQ(agent.reply(id).value("output", ""), "pong") << "the first host still serves its session";
}

TEST_F(Relayd, BadCallsAreRefusedAndTheRelayKeepsServing) {
  RelaydProcess relay(home_.path("relay"));
  auto host = startHost(relay, home_.path());
  std::string code = codeOf(*host, relay.url());
  Agent agent(relay.url()), stranger(relay.url());
  ASSERT_TRUE(agent.join(code));

  // Unknown pairing code 404, no token 401, bad JSON 400, wrong method 405, unknown reply id 404,
  // host endpoints without host credentials 401, unknown path 404.
  EXPECT_EQ(stranger.call("POST", "/v1/agent/join", R"({"code":"ZZZZZZZZZZ"})").status, 404);
  EXPECT_EQ(stranger.call("POST", "/v1/agent/request", R"({"op":"ping"})").status, 401);
  EXPECT_EQ(agent.call("POST", "/v1/agent/request", "{not json").status, 400);
  // The relay answers 413 at the headers and closes; a client that reads only
  // after sending it all may meet the reset first (0). RelaydLimits reads the 413.
  int oversized = agent.call("POST", "/v1/agent/request", std::string(70u << 20, 'x')).status;
  EXPECT_TRUE(oversized == 413 || oversized == 0) << oversized;
  EXPECT_EQ(agent.call("GET", "/v1/agent/request").status, 405);
  EXPECT_EQ(agent.call("GET", "/v1/agent/reply/nope?wait=0").status, 404);
  EXPECT_EQ(stranger.call("GET", "/v1/host/next").status, 401);
  EXPECT_EQ(stranger.call("POST", "/v1/host/register", R"({"kind":"session"})").status, 401)
      << "registration needs a device signature";
  EXPECT_EQ(stranger.call("GET", "/no/such/path").status, 404);
  {
    // A 100,000-byte header on its own connection must get no answer or an error status, without
    // stopping the relay.
    httplib::Client raw("127.0.0.1", relay.port());
    httplib::Headers huge{{"X-Filler", std::string(100000, 'a')}};
    auto res = raw.Get("/healthz", huge);
    EXPECT_TRUE(!res || res->status >= 400);
  }

  // After all the refusals, an ordinary request and the health check still succeed.
  std::string id = agent.submit(R"({"op":"ping"})");
  EXPECT_EQ(agent.reply(id).value("output", ""), "pong");
  EXPECT_EQ(agent.call("GET", "/healthz").status, 200);
}

TEST_F(Relayd, AMachineSessionTakesNoRequestsFromAnAgent) {
  // -allow-unsigned lets a register call without a device signature succeed, so the test can
  // create a machine session directly.
  RelaydProcess relay(home_.path("relay"), {"-allow-unsigned"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  Agent machine(relay.url()), agent(relay.url());
  HttpResponse registered = machine.call("POST", "/v1/host/register",
                                         R"({"group":"","host_info":"me@box","kind":"machine","name":"_daemon"})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  ASSERT_TRUE(agent.join(Json::parse(registered.body).value("code", "")));
  // A machine session refuses agent requests with 400, and the body points to the web console.
  HttpResponse a = agent.call("POST", "/v1/agent/request", R"({"op":"ls","args":["/"]})");
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_NE(a.body.find("web console"), std::string::npos) << a.body;
}

TEST_F(Relayd, APollWhoseHostWentAwayGivesWayToTheNextPoll) {
  // -poll-hold 30 makes a host poll wait up to 30 seconds, so the dropped connection is noticed
  // well before the hold ends.
  RelaydProcess relay(home_.path("relay"), {"-allow-unsigned", "-poll-hold", "30"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  Agent host(relay.url()), agent(relay.url());
  HttpResponse registered =
      host.call("POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  Json reg = Json::parse(registered.body);
  ASSERT_TRUE(agent.join(reg.value("code", "")));
  // Host poll sent over raw sockets without Connection: close, so the test alone decides when the
  // connection ends.
  std::string poll = "GET /v1/host/next HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + reg.value("host_token", "") +
                     "\r\n\r\n";
  {
    RawSocket vanished(relay.port());
    ASSERT_TRUE(vanished.send(poll));
    bool held = false;
    // host_online in the agent's status turns true once the relay holds the poll; the loop allows
    // 10 seconds.
    for (auto end = std::chrono::steady_clock::now() + 10s; !held && std::chrono::steady_clock::now() < end;)
      held = Json::parse(agent.call("GET", "/v1/agent/status").body, nullptr, false).value("host_online", false);
    ASSERT_TRUE(held);
  }  // the host's connection closes with its poll held

  // Its next poll is taken (a moment after the close, never a hold later).
  std::string answer;
  // Fresh polls are retried for up to 5 seconds. A 409 means the old poll still owns the session,
  // so another is tried; any other first answer leads to submitting a ping, which that poll must
  // deliver.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    RawSocket again(relay.port());
    ASSERT_TRUE(again.send(poll));
    answer = again.receive(300ms, 200);
    if (answer.rfind("HTTP/1.1 409", 0) == 0) continue;
    std::string id = agent.submit(R"({"op":"ping"})");
    answer += again.receive(5s, 4096);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_NE(answer.find(id), std::string::npos) << answer;
    break;
  }
  // Fails if every attempt in the 5 seconds was turned away with 409.
  EXPECT_NE(answer.rfind("HTTP/1.1 409", 0), 0u) << "the vanished host's poll still holds the session";
}

TEST_F(Relayd, NothingIsLostWhenAConnectionDropsAfterTheRelayWrote) {
  // -poll-hold 1 keeps an empty poll short, so each pollNaming call finishes within its 10-second
  // read.
  RelaydProcess relay(home_.path("relay"), {"-allow-unsigned", "-poll-hold", "1"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  Agent host(relay.url()), agent(relay.url());
  HttpResponse registered =
      host.call("POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  std::string hostToken = Json::parse(registered.body).value("host_token", "");
  ASSERT_TRUE(agent.join(Json::parse(registered.body).value("code", "")));
  // Polls as poller p1, naming in received the request ids the host already has; the relay closes
  // the connection after its answer.
  auto pollNaming = [&](const std::string& received) {
    RawSocket poll(relay.port());
    EXPECT_TRUE(poll.send(rawGet("/v1/host/next?poller=p1&received=" + received, hostToken)));
    return poll.receive(10s, 4096);
  };

  // The relay writes the request to the host's poll, whose connection then
  // drops before the host has it: the host's next poll does not name it.
  std::string id = agent.submit(R"({"op":"ping"})");
  ASSERT_FALSE(id.empty());
  {
    RawSocket cut(relay.port());
    ASSERT_TRUE(cut.send(rawGet("/v1/host/next?poller=p1&received=", hostToken)));
    // Twelve bytes is exactly "HTTP/1.1 200", enough to show the relay wrote the answer before the
    // socket is dropped with the rest unread.
    std::string written = cut.receive(10s, 12);
    ASSERT_EQ(written.rfind("HTTP/1.1 200", 0), 0u) << "the relay wrote the answer: " << written;
  }  // dropped unread
  std::string again = pollNaming("");
  EXPECT_EQ(again.rfind("HTTP/1.1 200", 0), 0u) << again;
  EXPECT_NE(again.find(id), std::string::npos) << again;
  // Once the poll names the id as received, the relay stops resending it, and the poll ends empty
  // with 204.
  std::string named = pollNaming(id);
  EXPECT_EQ(named.rfind("HTTP/1.1 204", 0), 0u) << "named, it is not sent a third time: " << named;

  // The agent's wait gets the reply written and drops unread: the next fetch
  // still has it, and so does one after the acknowledgement, for a while.
  HttpRequest answer{.method = "POST", .url = relay.url() + "/v1/host/reply",
                     .body = R"({"id":")" + id + R"(","output":"pong","exit_code":0})"};
  // The test plays the host and posts the reply with the host token.
  answer.setHeader("Authorization", "Bearer " + hostToken);
  Result<HttpResponse> answered = HttpClient(10s).send(answer);
  ASSERT_TRUE(answered.ok() && answered->status == 200) << (answered.ok() ? answered->body : "");
  {
    RawSocket cut(relay.port());
    ASSERT_TRUE(cut.send(rawGet("/v1/agent/reply/" + id + "?wait=10", agent.token())));
    // The agent's long poll reads just the status line and drops the connection, as the host's
    // poll did above.
    ASSERT_EQ(cut.receive(10s, 12).rfind("HTTP/1.1 200", 0), 0u);
  }
  Json reply = agent.reply(id);
  EXPECT_EQ(reply.value("output", ""), "pong") << reply.dump();
  EXPECT_EQ(agent.call("DELETE", "/v1/agent/reply/" + id).status, 200);
  // Even after the DELETE acknowledgement, the reply can still be fetched.
  EXPECT_EQ(agent.reply(id).value("output", ""), "pong");
  EXPECT_EQ(agent.call("DELETE", "/v1/agent/reply/q-unknown").status, 404);
}

TEST_F(Relayd, ASecondPollTakesOverAHeldOne) {
  RelaydProcess relay(home_.path("relay"), {"-allow-unsigned", "-poll-hold", "30"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  Agent host(relay.url()), agent(relay.url());
  HttpResponse registered =
      host.call("POST", "/v1/host/register", R"({"group":"","host_info":"me@box","kind":"session","name":"a"})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  std::string hostToken = Json::parse(registered.body).value("host_token", "");
  ASSERT_TRUE(agent.join(Json::parse(registered.body).value("code", "")));

  RawSocket first(relay.port());
  ASSERT_TRUE(first.send(rawGet("/v1/host/next?poller=p1&received=", hostToken)));
  bool held = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !held && std::chrono::steady_clock::now() < end;)
    held = Json::parse(agent.call("GET", "/v1/agent/status").body, nullptr, false).value("host_online", false);
  ASSERT_TRUE(held);

  RawSocket second(relay.port());
  ASSERT_TRUE(second.send(rawGet("/v1/host/next?poller=p1&received=", hostToken)));
  std::string gaveWay = first.receive(5s, 12);
  EXPECT_EQ(gaveWay.rfind("HTTP/1.1 409", 0), 0u) << "the older poll answers at once, long before its hold ends";
  std::string id = agent.submit(R"({"op":"ping"})");
  std::string taken = second.receive(10s, 4096);
  EXPECT_EQ(taken.rfind("HTTP/1.1 200", 0), 0u) << taken;
  EXPECT_NE(taken.find(id), std::string::npos) << taken;
}

TEST_F(Relayd, AccountKeysFromTheKeysFile) {
  // The keys file maps an account name to its key, one pair per line, and is written with
  // owner-only mode.
  home_.write("keys", "ann secret-ann\n", 0600);
  RelaydProcess relay(home_.path("relay"), {"-keys", home_.path("keys")});
  auto whoami = [&](const std::string& key) {
    HttpRequest r{.url = relay.url() + "/v1/host/whoami"};
    r.setHeader("X-QEL-Key", key);
    Result<HttpResponse> answer = HttpClient(10s).send(r);
    return answer.ok() ? *answer : HttpResponse{};
  };
  // A known key yields its account as JSON; an unknown key gets 401.
  EXPECT_EQ(whoami("secret-ann").body, R"({"Account":"ann"})");
  EXPECT_EQ(whoami("secret-eve").status, 401);

  // A host without a key is refused with exit 1 when it asks for a new session.
  HostRun anonymous = runHost({"-relay", relay.url()}, HostOptions{.home = home_.path()});
  EXPECT_EQ(anonymous.exitCode, 1);
  EXPECT_NE(anonymous.out.find("the relay refused a new session: this relay needs an account key"),
            std::string::npos)
      << anonymous.out;
  auto host = std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay.url(), "-key", "secret-ann"},
                                            HostOptions{.home = home_.path(), .cwd = home_.path("work")});
  EXPECT_TRUE(host->waitForStdout("account: ann", 10s)) << host->stdoutText();
}

TEST_F(Relayd, JoinScriptJoinsAndInstallsAVerifiedQel) {
  // The download directory holds the same fake qel under both Linux architecture names, so the
  // script finds one on either machine.
  home_.write("dl/qel-Linux-x86_64", "#!/bin/sh\necho fake qel\n", 0755);
  home_.write("dl/qel-Linux-aarch64", "#!/bin/sh\necho fake qel\n", 0755);
  RelaydProcess relay(home_.path("relay"), {"-dl", home_.path("dl")});
  auto host = startHost(relay, home_.path());
  std::string code = codeOf(*host, relay.url());
  ASSERT_FALSE(code.empty());
  home_.makeDir("agent");
  auto runScript = [&] {
    // Fetches the join script into .qel/join.sh and runs it with a minimal PATH, from the agent
    // directory.
    return runHost({"-c", "curl -fsSL --create-dirs -o .qel/join.sh " + relay.url() + "/join/" + code +
                              " && PATH=/usr/bin:/bin sh .qel/join.sh"},
                   HostOptions{.home = home_.path(), .cwd = home_.path("agent"), .binary = "/bin/sh"});
  };
  HostRun joined = runScript();
  ASSERT_EQ(joined.exitCode, 0) << joined.out << joined.err;
  EXPECT_NE(joined.out.find("Joined session " + code), std::string::npos) << joined.out;
  std::optional<std::string> config = home_.read("agent/.qel/config");
  ASSERT_TRUE(config);
  // The config must begin with the relay, code and token lines, and the token must start with
  // "qa_".
  EXPECT_EQ(config->rfind("relay=" + relay.url() + "\ncode=" + code + "\ntoken=qa_", 0), 0u) << *config;
  EXPECT_EQ(home_.mode("agent/.qel/config"), 0600u);
  EXPECT_EQ(home_.read("agent/.qel/bin/qel"), "#!/bin/sh\necho fake qel\n");

  // A manifest that does not match the download: the script refuses to use it.
  home_.write("dl/version.json", R"({"sha256":{"qel-Linux-x86_64":"00","qel-Linux-aarch64":"00"}})");
  std::remove(home_.path("agent/.qel/bin/qel").c_str());
  HostRun refused = runScript();
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("does not match the SHA-256"), std::string::npos) << refused.err;
  // The script leaves no qel behind when the hash check fails.
  EXPECT_FALSE(home_.exists("agent/.qel/bin/qel"));
}

TEST_F(Relayd, ServesTlsAndWarnsWhenPlainTrafficLeavesTheMachine) {
  std::string cert = home_.path("cert.pem"), key = home_.path("key.pem");
  HostRun made = runHost({"req", "-x509", "-newkey", "ed25519", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                          "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
                         HostOptions{.home = home_.path(), .binary = "/usr/bin/openssl"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  RelaydProcess tls(home_.path("relay"), {"-tls-cert", cert, "-tls-key", key});
  ASSERT_EQ(tls.url().rfind("https://127.0.0.1:", 0), 0u) << tls.output();
  httplib::SSLClient client("127.0.0.1", tls.port());
  // The self-signed certificate serves as its own CA, so verification is real and not switched
  // off.
  client.set_ca_cert_path(cert.c_str());
  client.enable_server_certificate_verification(true);
  auto res = client.Get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(tls.output().find("WARNING"), std::string::npos);

  home_.makeDir("open");
  // A relay listening on all interfaces over plain HTTP must print the warning on stderr, which
  // the TLS relay above never did.
  HostProcess open({"-listen", "0.0.0.0:0", "-data", home_.path("open")},
                   HostOptions{.home = home_.path(), .binary = QEL_RELAYD_BINARY});
  EXPECT_TRUE(open.waitForStderr("WARNING: serving plain HTTP on 0.0.0.0:0", 10s)) << open.stderrText();
}

TEST_F(Relayd, AnEndedSessionsAgentTokenReadsNothingMoreAcrossARestart) {
  AgentFlow flow(home_);
  ASSERT_TRUE(flow.start());
  ASSERT_EQ(flow.qel({"bash", "echo before the end"}).exitCode, 0);
  // bye closes the session, and the host then exits with status 0.
  HostRun bye = flow.qel({"bye", "done"});
  EXPECT_EQ(bye.out, "[SESSION CLOSED]\n") << bye.err;
  EXPECT_EQ(flow.host().waitExit(20s), 0);

  std::string config = home_.read("agent/.qel/config").value_or("");
  size_t at = config.find("token=");
  ASSERT_NE(at, std::string::npos) << config;
  // The offset 6 is the length of "token=", and the value runs to the end of that line.
  std::string token = config.substr(at + 6, config.find('\n', at) - at - 6);
  auto asAgent = [&](std::string method, const std::string& path, std::string body = "") {
    HttpRequest r{.method = std::move(method), .url = flow.relayUrl() + path, .body = std::move(body)};
    r.setHeader("Authorization", "Bearer " + token);
    Result<HttpResponse> answer = HttpClient(20s).send(r);
    return answer.ok() ? *answer : HttpResponse{0, answer.status().message(), ""};
  };
  // Both rounds must give the same 410 answers, before and after a relay restart, so the session's
  // end is remembered across the restart.
  for (int run = 0; run < 2; ++run) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v1/agent/events?after=0&wait=0"}, {"GET", "/v1/agent/status"}, {"POST", "/v1/agent/request"}}) {
      // Only the POST carries a body, a ping request; the GETs send none.
      HttpResponse refused = asAgent(method, path, method == "POST" ? R"({"op":"ping"})" : "");
      EXPECT_EQ(refused.status, 410) << path << ": " << refused.body;
      EXPECT_EQ(refused.body, "the session has ended\n") << path;
    }
    HostRun later = flow.qel({"bash", "echo after the end"});
    // The qel command also fails with exit 1 and reports that the session has ended.
    EXPECT_EQ(later.exitCode, 1);
    EXPECT_NE(later.err.find("the session has ended"), std::string::npos) << later.out << later.err;
    if (run == 0) {
      ASSERT_TRUE(flow.stopRelay());
      ASSERT_TRUE(flow.startRelay());
    }
  }
}

}  // namespace
}  // namespace qel::testing
