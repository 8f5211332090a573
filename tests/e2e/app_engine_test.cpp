// The desktop app's engine as the app meets it: engine.json, the control API
// over its unix-domain socket, the sessions it launches, and its ways to end.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "eventually.h"
#include "host_process.h"
#include "loopback_relay.h"
#include "session_children.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A raw connection to the control socket, for requests no HTTP client sends.
class RawConnection {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of the engines and sessions the test starts. snprintf
  // cuts a path longer than sun_path and still ends it with a NUL. A failed connect is only an
  // EXPECT failure, so the test carries on.
  explicit RawConnection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  // Closing is how the engine learns that the client has gone. The tests that hold 64 connections
  // free the engine's slots by destroying these objects.
  ~RawConnection() { ::close(fd_); }

  // Sends what it can: the engine may close the connection midway.
  void send(std::string_view data) {
    // A partial send drops what went and sends the rest. MSG_NOSIGNAL turns a connection the
    // engine has closed into an error return instead of a SIGPIPE that would end the test process.
    // Any n <= 0 stops sending silently.
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything the engine writes until it closes the connection (bounded).
  std::string answer(std::chrono::milliseconds bound) {
    std::string got;
    // A single deadline covers the whole read, so many small reads together still stop at `bound`.
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // The time left is worked out again on each pass, so the poll timeout shrinks as data
      // arrives.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // Poll timing out (0) or failing (-1) ends the read. "<still open>" is appended so a silent
      // engine never passes as an answer. With nothing read, statusLine then yields just "<still
      // open>".
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got + "<still open>";
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 is the engine closing the connection: the normal end of an answer. An error also ends
      // the read with what came so far.
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// With no CRLF, find gives npos and substr returns the whole text, for example "<still open>".
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The result of call(): status, body and Content-Type of one HTTP answer.
struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string contentType;
};

class AppEngine : public ::testing::Test {
 protected:
  // "proj" is the folder launch() runs the engine in and startSession() starts sessions in.
  void SetUp() override { home_.makeDir("proj"); }

  // The engine's pid, or -1 when the test never started one, goes to both relay-host helpers. The
  // byes come first, so the check sees sessions end on their own. Whatever remains is then killed
  // so it cannot outlive the test.
  void TearDown() override {
    pid_t engine = engine_ ? engine_->pid() : -1;
    // Tests that end their sessions another way clear started_, so no bye goes to a session that
    // is already gone.
    for (const std::string& code : started_) bye(code);
    EXPECT_TRUE(hostsOfRelayEnd(relay_.baseUrl(), engine, 10s)) << "a session outlived its bye";
    killHostsOfRelay(relay_.baseUrl(), engine);
  }

  // The engine is only started here. Callers wait for its output themselves, as startEngine() and
  // the race test do differently.
  std::unique_ptr<HostProcess> launch() {
    return std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay_.baseUrl(), "-app", "-key", "acct"},
                                         HostOptions{.home = home_.path(), .cwd = home_.path("proj")});
  }

  // engine.json is read only after "is online: control" appears, so the file read is the running
  // engine's. Its token and socket serve every later call().
  void startEngine() {
    engine_ = launch();
    ASSERT_TRUE(engine_->waitForStdout("is online: control", 10s)) << engine_->stdoutText() << engine_->stderrText();
    std::optional<std::string> file = home_.read(".qel-host/app/engine.json");
    ASSERT_TRUE(file);
    json engine = json::parse(*file);
    // Converting a missing or non-string field to std::string throws nlohmann's type_error.
    token_ = engine["token"];
    socket_ = engine["socket"];
  }

  // `auth` replaces the default "Bearer <token>" header. An empty string sends no Authorization
  // header at all. For example, call("GET", "/nope", "", "") goes out unauthenticated.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              std::optional<std::string> auth = std::nullopt) {
    // With AF_UNIX, httplib takes the host string as the socket path; port 80 only fills the
    // client's form.
    httplib::Client client(socket_, 80);
    client.set_address_family(AF_UNIX);
    client.set_read_timeout(30, 0);
    httplib::Headers headers{{"Authorization", auth.value_or("Bearer " + token_)}};
    if (auth && auth->empty()) headers.clear();
    // Any method other than GET or PUT goes out as a POST with a JSON content type. GET ignores
    // `body`.
    httplib::Result res = method == "GET"   ? client.Get(path.c_str(), headers)
                          : method == "PUT" ? client.Put(path.c_str(), headers, body, "application/json")
                                            : client.Post(path.c_str(), headers, body, "application/json");
    // No result (connection refused or read timeout) leaves status 0.
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Content-Type")};
  }
  // Parsing does not throw: a body that is not JSON becomes a discarded value, and the 200
  // expectation reports the path.
  json callJson(const std::string& method, const std::string& path, const std::string& body = "") {
    Answer a = call(method, path, body);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  }

  // Starts a session through the control API; remembers its code for the bye.
  json startSession(const std::string& name) {
    Answer a = call("POST", "/session/start", json{{"Dir", home_.path("proj")}, {"name", name}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    json result = json::parse(a.body, nullptr, false);
    // The code is recorded only for a reply that parsed as an object, so TearDown byes only
    // sessions that were started.
    if (result.is_object()) started_.push_back(result["code"]);
    return result;
  }
  // The bye goes to the session's own code at the loopback relay. The reply is awaited for up to 5
  // s and then ignored.
  void bye(const std::string& code) {
    relay_.enqueue(LoopbackRelay::requestJson("bye-" + code, "bye"), code);
    relay_.waitForReply("bye-" + code, 5s);
  }
  // Entries without a pid are skipped; the hand-written session file in
  // ListsStartsAndStopsSessions is listed without one. Callers pass the name as the list shows it.
  std::optional<int> pidOf(const std::string& name) {
    json list = callJson("GET", "/sessions");
    for (const json& s : list["sessions"])
      if (s["name"] == name && s.contains("pid")) return s["pid"].get<int>();
    return std::nullopt;
  }

  // Sessions, the engine's files and its socket all live under this folder.
  TempHome home_;
  LoopbackRelay relay_;
  // Null until startEngine(), or, in the race test, until the winning engine is moved in.
  std::unique_ptr<HostProcess> engine_;
  std::string token_, socket_;
  // Codes of the sessions TearDown must end with a bye.
  std::vector<std::string> started_;
};

TEST_F(AppEngine, WritesItsFileAndGuardsEveryRoute) {
  startEngine();
  EXPECT_EQ(home_.mode(".qel-host/app"), 0700u);
  EXPECT_EQ(home_.mode(".qel-host/app/engine.json"), 0600u);
  std::string file = *home_.read(".qel-host/app/engine.json");
  // The regex fixes the exact key order (pid, socket, started, token, version), a token of 48 hex
  // digits, and version "dev", the default when the build gives none.
  EXPECT_TRUE(std::regex_match(
      file, std::regex(R"(\{"pid":\d+,"socket":"[^"]+","started":"[^"]+","token":"[0-9a-f]{48}","version":"dev"\})")))
      << file;
  EXPECT_EQ(json::parse(file)["pid"], engine_->pid());
  EXPECT_EQ(socket_, home_.path(".qel-host/app/engine.sock"));
  EXPECT_EQ(home_.read(".qel-host/key"), std::nullopt);  // the engine never saves the key

  const char* routes[][2] = {{"GET", "/status"},
                             {"GET", "/sessions"},
                             {"POST", "/session/start"},
                             {"POST", "/session/stop"},
                             {"POST", "/shutdown"}};
  // Every route, including /shutdown, must refuse before acting. After this loop the engine is
  // still checked to be running.
  for (auto& [method, path] : routes) {
    // Four refusals: no header, a wrong token, the right token under lowercase "bearer", and the
    // token with one extra character. The third shows the scheme is matched case-sensitively.
    for (const std::string& auth : std::vector<std::string>{"", "Bearer wrong", "bearer " + token_, token_ + "x"}) {
      Answer a = call(method, path, "{}", auth);
      EXPECT_EQ(a.status, 401) << method << " " << path << " with " << auth;
      EXPECT_EQ(a.body, "unauthorized\n");
    }
  }
  EXPECT_EQ(call("GET", "/status", "", token_).status, 200);  // the bare token passes too

  // An unknown path gets 404 and a wrong method on a known route gets 405, both without
  // credentials. Routing decides these before the token is checked.
  Answer missing = call("GET", "/nope", "", "");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(call("GET", "/shutdown", "", "").status, 405);
  EXPECT_EQ(call("PUT", "/status", "", "").status, 405);
  EXPECT_EQ(call("GET", "/status").status, 200);  // still running
}

// What a client may cost is bounded before the token is looked at: the
// request head, the body, the time to send them and the connections at once.
TEST_F(AppEngine, OversizedSlowAndSurplusRequestsAreTurnedAway) {
  startEngine();
  std::string pad;
  // 20,000 lines of 31 to 35 bytes: 608,890 bytes of header in all.
  for (int i = 0; i < 20000; ++i) pad += "X-Pad-" + std::to_string(i) + ": aaaaaaaaaaaaaaaa\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string chunked;  // sent after the request, up to 1 MiB of it
    std::string status;
  };
  // The 512 MiB case sends only 4096 bytes after its head, so the 413 comes from the declared
  // length alone. In the chunked case, "400" is hex for the 1024 spaces that follow each size
  // line.
  const Case cases[] = {
      {"20,000 header lines", "GET /status HTTP/1.1\r\nHost: engine\r\n" + pad + "\r\n", "",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"one header line of 1 MiB", "GET /status HTTP/1.1\r\nX-Long: " + std::string(1 << 20, 'a') + "\r\n\r\n", "",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a declared body of 512 MiB",
       "POST /session/start HTTP/1.1\r\nHost: engine\r\nContent-Length: 536870912\r\n\r\n" + std::string(4096, '{'),
       "", "HTTP/1.1 413 Payload Too Large"},
      {"an endless chunked body",
       "POST /session/stop HTTP/1.1\r\nHost: engine\r\nAuthorization: Bearer " + token_ +
           "\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400\r\n" + std::string(1024, ' ') + "\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"a head that never ends", "GET /status HTTP/1.1\r\nHost: engine\r\n", "", "HTTP/1.1 408 Request Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(socket_);
    conn.send(c.request);
    // Each pass sends 1031 bytes of chunk text. 1018 passes bring sent past 1 MiB, carrying
    // 1,042,432 bytes of body. Once the engine has closed, each send returns at once.
    for (size_t sent = 0; !c.chunked.empty() && sent < (1u << 20); sent += c.chunked.size()) conn.send(c.chunked);
    EXPECT_EQ(statusLine(conn.answer(30s)), c.status);
  }
  EXPECT_EQ(call("GET", "/status").status, 200);

  // Connections beyond the bound are answered 503 at once; once the others
  // have gone, requests are served again.
  {
    // The 64 held connections fill the engine, so the connection that call() opens is the surplus
    // one.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawConnection>(socket_));
    Answer surplus = call("GET", "/status");
    EXPECT_EQ(surplus.status, 503);
    EXPECT_EQ(surplus.body, "service unavailable\n");
  }
  // The held connections close at the end of the block above. Since the engine frees them on their
  // own threads, /status is retried for up to 10 s instead of asked once.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status = 0;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) status = call("GET", "/status").status;
  EXPECT_EQ(status, 200);
}

// However a request is framed, the same route answers it; what is not HTTP/1
// is refused, and a body that stops coming is timed out.
TEST_F(AppEngine, RequestsAreRoutedHoweverTheyAreFramed) {
  startEngine();
  // With the bearer token, every case reaches routing rather than a 401.
  std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    std::string body;  // the answer's end, when given
  };
  // The chunked case joins "{\"name\"" (7 bytes) and ":\"nobody\"}" (0xa = 10 bytes) into
  // {"name":"nobody"}, which reaches /session/stop and gets its 404. The HEAD answer ends at the
  // blank line after the headers. The 1.0 request is answered with an HTTP/1.1 status line. "zz"
  // is not a hex chunk size. Only 4 of the 20 declared bytes are sent.
  const Case cases[] = {
      {"a query", "GET /sessions?x=1 HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 200 OK", "{\"sessions\":[]}\n"},
      {"an escaped path", "GET /sess%69ons HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 200 OK", "{\"sessions\":[]}\n"},
      {"HEAD: the head alone", "HEAD /sessions HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 200 OK", "\r\n\r\n"},
      {"HTTP/1.0", "GET /sessions HTTP/1.0\r\n" + auth + "\r\n", "HTTP/1.1 200 OK", "{\"sessions\":[]}\n"},
      {"a chunked body", "POST /session/stop HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n" +
           "7\r\n{\"name\"\r\na\r\n:\"nobody\"}\r\n0\r\n\r\n",
       "HTTP/1.1 404 Not Found", "this engine did not start session nobody\n"},
      {"a method no route takes", "BREW /status HTTP/1.1\r\n" + auth + "\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"not HTTP/1", "GET /status HTTP/2.0\r\n" + auth + "\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"a broken chunk", "POST /session/stop HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"a body that stops coming", "POST /session/stop HTTP/1.1\r\n" + auth + "Content-Length: 20\r\n\r\n{\"na",
       "HTTP/1.1 408 Request Timeout", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(socket_);
    conn.send(c.request);
    std::string answer = conn.answer(30s);
    EXPECT_EQ(statusLine(answer), c.status) << answer;
    // An empty expected body matches any answer, so those cases check the status line alone.
    EXPECT_TRUE(answer.ends_with(c.body)) << answer;
  }
  EXPECT_EQ(call("GET", "/status").status, 200);
}

TEST_F(AppEngine, StatusSaysWhetherTheRelayAnswers) {
  startEngine();
  Answer a = call("GET", "/status");
  EXPECT_EQ(a.contentType, "application/json");
  ASSERT_EQ(a.body.back(), '\n');
  json status = json::parse(a.body);
  std::string machineCode;
  for (const RelaySession& s : relay_.sessions())
    if (s.name == "_daemon") machineCode = s.code;
  EXPECT_EQ(status["machine_code"], machineCode);
  EXPECT_EQ(status["online"], true);
  EXPECT_EQ(status["pid"], engine_->pid());
  EXPECT_EQ(status["relay"], relay_.baseUrl());
  EXPECT_EQ(status["running"], 0);
  EXPECT_EQ(status["version"], "dev");
  // Each ":value" (a quoted string, or anything up to the next comma or brace) is removed, leaving
  // the keys in their order. For example, {"machine_code":"K","online":true} becomes
  // {"machine_code","online"}.
  std::string order = std::regex_replace(a.body, std::regex(R"(:("[^"]*"|[^,}]*))"), "");
  EXPECT_EQ(order, "{\"machine_code\",\"online\",\"pid\",\"relay\",\"running\",\"started\",\"version\"}\n");

  // Between tries this waits for one more /v1/host/next call than the relay has seen, up to 2 s.
  // Each engine poll is thus a fresh chance for "online" to change, within 40 s in all.
  auto onlineBecomes = [&](bool want) {
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (callJson("GET", "/status")["online"] == want) return true;
      relay_.waitForCalls("/v1/host/next", static_cast<size_t>(relay_.pollCount()) + 1, 2s);
    }
    return false;
  };
  ASSERT_TRUE(relay_.setDown(true));
  EXPECT_TRUE(onlineBecomes(false));
  ASSERT_TRUE(relay_.setDown(false));
  EXPECT_TRUE(onlineBecomes(true));
}

TEST_F(AppEngine, ListsStartsAndStopsSessions) {
  startEngine();
  EXPECT_EQ(call("GET", "/sessions").body, "{\"sessions\":[]}\n");

  // A terminal session's file; the daemon's own is never listed.
  home_.write(".qel-host/sessions/other.json", R"({"relay":"http://x","code":"K-other","host_token":"t","dir":"/w"})",
              0600);
  // A hand-written file under sessions/ is listed by its file stem. It has no "running" field
  // because this engine did not start it.
  json sessions = callJson("GET", "/sessions")["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["name"], "other");
  EXPECT_EQ(sessions[0]["code"], "K-other");
  EXPECT_FALSE(sessions[0].contains("running"));

  json started = startSession("feature/x");
  // The name given at start comes back prefixed with "proj-", the folder's name. The list shows
  // the session as "x".
  EXPECT_EQ(started["name"], "proj-feature/x");
  std::optional<int> pid = pidOf("x");
  ASSERT_TRUE(pid);
  sessions = callJson("GET", "/sessions")["sessions"];
  EXPECT_EQ(sessions[0]["name"], "x");  // newest first
  EXPECT_EQ(sessions[0]["running"], true);
  EXPECT_EQ(callJson("GET", "/status")["running"], 1);

  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  // Missing, unparsable and name-only bodies all give the same 400. "DIR" is read despite its case
  // and checked as a folder (422). A listed session this engine did not start is 404. Stopping
  // takes the name as given at start, "feature/x".
  const Case cases[] = {
      {"/session/start", "", 400, "dir is required\n"},
      {"/session/start", "not json", 400, "dir is required\n"},
      {"/session/start", R"({"name":"y"})", 400, "dir is required\n"},
      {"/session/start", R"({"DIR":")" + home_.path("proj/none") + "\"}", 422,
       "not a directory: " + home_.path("proj/none")},
      {"/session/stop", "[1]", 400, "name is required\n"},
      {"/session/stop", R"({"name":""})", 400, "name is required\n"},
      {"/session/stop", R"({"Name":"other"})", 404, "this engine did not start session other\n"},
      {"/session/stop", R"({"NAME":"feature/x"})", 200, "{\"stopped\":\"feature/x\"}\n"},
  };
  for (const Case& c : cases) {
    Answer a = call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.body, c.answer) << c.path << " " << c.body;
  }
  // Within 1 s, because the engine stops the session before it answers.
  EXPECT_TRUE(processEnds(*pid, 1s));  // stopped before the answer
  // The session is stopped, so TearDown must not bye it.
  started_.clear();
  EXPECT_EQ(pidOf("x"), std::nullopt);
  // A second stop finds the session gone: 404.
  EXPECT_EQ(call("POST", "/session/stop", R"({"name":"x"})").status, 404);
}

TEST_F(AppEngine, ShutdownWaitsForForceWhileSessionsRun) {
  startEngine();
  startSession("one");
  // A start from the web console is recorded as well.
  std::string daemonCode;
  for (const RelaySession& s : relay_.sessions())
    if (s.name == "_daemon") daemonCode = s.code;
  // A start sent through the machine's session, as the web console would send it. Its reply's
  // output is itself a JSON text holding the new session's code.
  relay_.enqueue(LoopbackRelay::requestJson("web", "start", {"", "two"}), daemonCode);
  std::optional<std::string> reply = relay_.waitForReply("web", 30s);
  ASSERT_TRUE(reply);
  json web = json::parse(*reply);
  ASSERT_EQ(web["exit_code"], 0) << *reply;
  started_.push_back(json::parse(std::string(web["output"]))["code"]);
  std::optional<int> one = pidOf("proj-one"), two = pidOf("proj-two");
  ASSERT_TRUE(one && two);
  // Without a force value of true (no body, not JSON, the string "yes", or false), shutdown is
  // refused with 409 and the count of sessions still running.
  for (std::string body : {"", "not json", R"({"force":"yes"})", R"({"Force":false})"}) {
    Answer a = call("POST", "/shutdown", body);
    EXPECT_EQ(a.status, 409) << body;
    EXPECT_EQ(a.body, "{\"running\":2}\n");
  }
  // "FORCE" is read despite its case. The engine stops both sessions, exits 0 and removes its
  // socket and file.
  Answer a = call("POST", "/shutdown", R"({"FORCE":true})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"stopping\":true}\n");
  EXPECT_TRUE(processEnds(*one, 1s));
  EXPECT_TRUE(processEnds(*two, 1s));
  EXPECT_EQ(engine_->waitExit(10s), 0);
  EXPECT_FALSE(home_.exists(".qel-host/app/engine.json"));
  EXPECT_FALSE(home_.exists(".qel-host/app/engine.sock"));
  started_.clear();
}

TEST_F(AppEngine, ShutdownWithoutSessionsAndSigtermEndTheEngine) {
  startEngine();
  // With no session running, no force is needed.
  EXPECT_EQ(call("POST", "/shutdown").body, "{\"stopping\":true}\n");
  EXPECT_EQ(engine_->waitExit(10s), 0);
  EXPECT_FALSE(home_.exists(".qel-host/app/engine.json"));

  startEngine();
  std::optional<int> pid;
  startSession("s");
  pid = pidOf("proj-s");
  ASSERT_TRUE(pid);
  // SIGTERM ends the engine like a forced shutdown: exit 0, its session stopped and its files
  // removed.
  ASSERT_TRUE(engine_->sendSignal(SIGTERM));
  EXPECT_EQ(engine_->waitExit(10s), 0);
  EXPECT_TRUE(processEnds(*pid, 1s));
  EXPECT_FALSE(home_.exists(".qel-host/app/engine.json"));
  EXPECT_FALSE(home_.exists(".qel-host/app/engine.sock"));
  started_.clear();
}

TEST_F(AppEngine, ASecondEngineIsRefusedWhileTheFirstRuns) {
  startEngine();
  std::unique_ptr<HostProcess> second = launch();
  // The second engine exits 1, naming the running engine's pid.
  EXPECT_EQ(second->waitExit(15s), 1);
  EXPECT_EQ(second->stdoutText(), "[qel-host] engine control API failed: an engine is already running (pid " +
                                      std::to_string(engine_->pid()) + ")\n");

  // Killed hard, the first leaves its files behind; they do not stop the next.
  ASSERT_TRUE(engine_->sendSignal(SIGKILL));
  // Any exit counts; SIGKILL leaves the socket and engine.json in place, and startEngine() below
  // must still succeed.
  ASSERT_TRUE(engine_->waitExit(10s));
  EXPECT_TRUE(home_.exists(".qel-host/app/engine.sock"));
  startEngine();
  EXPECT_EQ(callJson("GET", "/status")["pid"], engine_->pid());
}

// An engine busy with every connection it serves at once still counts as
// running: its refusal may come before the check's request is written.
TEST_F(AppEngine, ASecondEngineIsRefusedWhileTheFirstIsBusy) {
  startEngine();
  std::vector<std::unique_ptr<RawConnection>> idle;
  // With every slot held, the second engine's check may meet a refusal instead of an answer.
  for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawConnection>(socket_));
  // A few tries: whether the refusal or the request comes first is the
  // scheduler's choice. The held connections last the engine's 5 s deadline.
  for (int i = 0; i < 8; ++i) {
    std::unique_ptr<HostProcess> second = launch();
    ASSERT_EQ(second->waitExit(15s), 1) << i << ": " << second->stdoutText();
    // ends_with, because earlier lines of the second engine's output may come first.
    EXPECT_TRUE(second->stdoutText().ends_with("[qel-host] engine control API failed: an engine is already running (pid " +
                                               std::to_string(engine_->pid()) + ")\n"))
        << second->stdoutText();
    // Fresh connections replace the old ones so the next try also meets a full engine.
    idle.clear();
    for (int j = 0; j < 64; ++j) idle.push_back(std::make_unique<RawConnection>(socket_));
  }
  idle.clear();
  // The engine lets go of the closed connections on threads of their own.
  EXPECT_TRUE(eventually([&] { return call("GET", "/status").status == 200; }, 10s));
  EXPECT_EQ(callJson("GET", "/status")["pid"], engine_->pid());
}

// Engines started at the same moment find no other; one of them must still
// be refused, or the loser runs on with no socket of its own (or the file
// names a token the socket's engine does not take).
TEST_F(AppEngine, OfEnginesStartedAtOnceOneRunsAndTheOthersAreRefused) {
  std::vector<std::unique_ptr<HostProcess>> engines;
  // All four start without waiting, so none sees another's file before it begins.
  for (int i = 0; i < 4; ++i) engines.push_back(launch());
  std::vector<HostProcess*> online;
  for (auto& e : engines) {
    auto decided = [](const std::string& out, const std::string&) {
      return out.find("is online: control") != std::string::npos || out.find("API failed") != std::string::npos;
    };
    // Each engine either comes online or reports that the control API failed. 20 s bounds the wait
    // for either.
    ASSERT_TRUE(e->waitFor(decided, 20s)) << e->stdoutText() << e->stderrText();
    if (e->stdoutText().find("is online: control") != std::string::npos) online.push_back(e.get());
  }
  ASSERT_EQ(online.size(), 1u);
  for (auto& e : engines) {
    if (e.get() == online[0]) continue;
    EXPECT_EQ(e->waitExit(10s), 1);
    // After the relay's welcome, when this one registered the machine's session.
    EXPECT_TRUE(e->stdoutText().ends_with("[qel-host] engine control API failed: an engine is already running (pid " +
                                          std::to_string(online[0]->pid()) + ")\n"))
        << e->stdoutText();
  }
  // File, socket and token must belong to the engine that came online. The status pid confirms the
  // socket answers with the file's token.
  json file = json::parse(*home_.read(".qel-host/app/engine.json"));
  token_ = file["token"];
  socket_ = file["socket"];
  EXPECT_EQ(callJson("GET", "/status")["pid"], online[0]->pid());
  // The winner moves into engine_ so TearDown passes its pid to the helpers.
  for (auto& e : engines)
    if (e.get() == online[0]) engine_ = std::move(e);
}

TEST_F(AppEngine, AnEngineFileNamingALiveProcessThatIsNoEngineDoesNotStopAStart) {
  home_.makeDir(".qel-host/app", 0700);
  // The file names the test process itself: alive, but not an engine, with socket "x" and token
  // "t".
  home_.write(".qel-host/app/engine.json", json{{"pid", getpid()}, {"socket", "x"}, {"token", "t"}}.dump(), 0600);
  // The start goes ahead and writes its own engine.json, which startEngine() then reads.
  startEngine();
  EXPECT_EQ(callJson("GET", "/status")["pid"], engine_->pid());
}

}  // namespace
}  // namespace qel::testing
