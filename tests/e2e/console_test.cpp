// The web console over HTTP as a browser meets it, against the real qel-relayd
// and a real qel-host: the link is shown on the screen and nowhere else, signs
// in once, survives a relay restart, the page's headers keep other origins and
// inline script out, and an upload without the cookie is refused unread.
// (tests/browser/ drives the page itself in chromium.)
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "host_process.h"
#include "raw_socket.h"
#include "relayd_process.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// Every regular file under `dir`, with its content.
void readTree(const std::string& dir, std::map<std::string, std::string>& out) {
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      readTree(path, out);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(path, std::ios::binary);
      std::stringstream text;
      text << f.rdbuf();
      out[path] = text.str();
    }
  }
  if (d) closedir(d);
}

std::string header(const httplib::Result& r, const std::string& name) {
  return r ? r->get_header_value(name) : "";
}

// A browser signed in with a session's link: the headers its console calls
// carry (empty when the sign-in is refused).
httplib::Headers signInWithLink(httplib::Client& client, const std::string& relayUrl, const std::string& secret) {
  httplib::Result signin =
      client.Post("/v1/console/signin", {{"Origin", relayUrl}}, R"({"link":")" + secret + R"("})", "application/json");
  if (!signin || signin->status != 200) return {};
  std::string setCookie = header(signin, "Set-Cookie");
  std::string token = signin->body.substr(signin->body.find("\"token\":\"") + 9, 64);
  return {{"Origin", relayUrl}, {"Cookie", setCookie.substr(0, setCookie.find(';'))}, {"X-QEL-Console", token}};
}

TEST(ConsoleRelayd, TheLinkIsOnTheScreenOnlyAndSignsInOnceForGood) {
  TempHome home;
  ASSERT_TRUE(home.makeDir("work") && home.makeDir("relay", 0700));
  RelaydProcess relay(home.path("relay"));
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  HostProcess host({"-relay", relay.url(), "-debug"}, {.home = home.path(), .cwd = home.path("work")});
  ASSERT_TRUE(host.waitForStdout("/console/#login=", 15s)) << host.stdoutText() << host.stderrText();
  std::smatch m;
  std::string out = host.stdoutText();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("web console: (http://\\S+/console/#login=(ql_[0-9a-f]{64}))")))
      << out;
  std::string secret = m[2];
  EXPECT_EQ(std::string(m[1]), relay.url() + "/console/#login=" + secret);

  // No file of the host's (its saved session, its trace) or of the relay's holds it.
  std::map<std::string, std::string> files;
  readTree(home.path(), files);
  bool traced = false;
  for (const auto& [path, content] : files) {
    EXPECT_EQ(content.find(secret), std::string::npos) << path;
    traced = traced || path.find("/.qel-host/logs/debug-") != std::string::npos;
  }
  EXPECT_TRUE(traced) << "the trace was written";

  // The page: our own script and style only, nothing inline.
  httplib::Client client("127.0.0.1", relay.port());
  httplib::Result page = client.Get("/console/");
  ASSERT_TRUE(page && page->status == 200);
  std::string policy = header(page, "Content-Security-Policy");
  EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_EQ(header(page, "Referrer-Policy"), "no-referrer");
  EXPECT_FALSE(std::regex_search(page->body, std::regex("<script>|<script [^>]*>[^<]|<style| style=| on[a-z]+=|//")))
      << "no inline script or style, nothing from another origin";
  for (const char* file : {"/console/app.js", "/console/app.css"}) {
    httplib::Result asset = client.Get(file);
    EXPECT_TRUE(asset && asset->status == 200 && !asset->body.empty()) << file;
    EXPECT_EQ(header(asset, "X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(client.Get("/console/../relay.db")->status, 404);

  // Signing in: once, from the relay's own origin.
  httplib::Headers origin = {{"Origin", relay.url()}};
  std::string body = R"({"link":")" + secret + R"("})";
  httplib::Result signin = client.Post("/v1/console/signin", origin, body, "application/json");
  ASSERT_TRUE(signin && signin->status == 200) << (signin ? signin->body : "no answer");
  std::string setCookie = header(signin, "Set-Cookie");
  EXPECT_NE(setCookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << setCookie;
  std::string cookie = setCookie.substr(0, setCookie.find(';'));
  EXPECT_EQ(client.Post("/v1/console/signin", origin, body, "application/json")->status, 401);

  // The sign-in outlives a relay restart: nothing of it is only in memory.
  relay.stop(SIGKILL);
  ASSERT_TRUE(relay.start()) << relay.output();
  httplib::Result me = client.Get("/v1/console/me", {{"Cookie", cookie}});
  ASSERT_TRUE(me && me->status == 200) << (me ? me->body : "no answer");
  EXPECT_NE(me->body.find("\"name\":\"work-default\""), std::string::npos) << me->body;

  // An upload's body is read only for the signed-in page that may send it.
  RawSocket raw(relay.port());
  ASSERT_TRUE(raw.connected());
  raw.send("POST /v1/console/session/1/input HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
           "Content-Length: 50000000\r\n\r\n");
  std::string refused = raw.receive(10s);
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
}

// Each join keeps a token and an audit entry while the session lasts, so the
// joins of one session are limited; the user's new code starts afresh.
TEST(ConsoleRelayd, JoinsOfASessionAreLimitedUntilTheUserGivesANewCode) {
  TempHome home;
  ASSERT_TRUE(home.makeDir("relay", 0700));
  RelaydProcess relay(home.path("relay"), {"-allow-unsigned", "-join-rate", "3"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  httplib::Client client("127.0.0.1", relay.port());
  httplib::Result registered = client.Post("/v1/host/register", R"({"kind":"session","name":"a"})", "application/json");
  ASSERT_TRUE(registered && registered->status == 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(registered->body, m, std::regex(R"re("code":"(\w+)".*#login=(ql_[0-9a-f]{64}))re")))
      << registered->body;
  auto join = [&](const std::string& code) {
    return client.Post("/v1/agent/join", R"({"code":")" + code + R"("})", "application/json");
  };
  std::string agent;
  for (int i = 0; i < 3; ++i) {
    httplib::Result joined = join(m[1]);
    ASSERT_TRUE(joined && joined->status == 200) << i;
    agent = joined->body.substr(joined->body.find("qa_"), 67);
  }
  httplib::Result refused = join(m[1]);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "this session was joined 3 times in the last hour; use the token you have, or wait\n");
  EXPECT_EQ(client.Get("/v1/agent/status", {{"Authorization", "Bearer " + agent}})->status, 200)
      << "a joined agent keeps working";

  httplib::Headers page = signInWithLink(client, relay.url(), m[2]);
  ASSERT_FALSE(page.empty());
  httplib::Result rotated = client.Post("/v1/console/session/1/rotate", page, "{}", "application/json");
  ASSERT_TRUE(rotated && rotated->status == 200) << (rotated ? rotated->body : "no answer");
  std::string code = rotated->body.substr(rotated->body.find("\"code\":\"") + 8, 10);
  httplib::Result fresh = join(code);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200) << fresh->body;
}

// A new pairing code made in the console reaches the host when it resumes:
// its banner and its saved session show it; the agent's events never carry it.
TEST(ConsoleRelayd, AResumedHostShowsAndKeepsTheCodeMadeInTheConsole) {
  TempHome home;
  ASSERT_TRUE(home.makeDir("work") && home.makeDir("relay", 0700));
  RelaydProcess relay(home.path("relay"));
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  std::string secret, oldCode;
  {
    HostProcess host({"-relay", relay.url()}, {.home = home.path(), .cwd = home.path("work")});
    std::string marker = "qel join " + relay.url() + " ";
    ASSERT_TRUE(host.waitForStdout("/console/#login=", 15s) && host.waitForStdout(marker, 5s)) << host.stdoutText();
    std::string out = host.stdoutText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("#login=(ql_[0-9a-f]{64})"))) << out;
    secret = m[1];
    size_t at = out.find(marker) + marker.size();
    oldCode = out.substr(at, out.find('\n', at) - at);
    host.closeStdin();
    ASSERT_EQ(host.waitExit(10s), 0) << host.stdoutText();
  }
  httplib::Client client("127.0.0.1", relay.port());
  httplib::Result joined = client.Post("/v1/agent/join", R"({"code":")" + oldCode + R"("})", "application/json");
  ASSERT_TRUE(joined && joined->status == 200) << (joined ? joined->body : "no answer");
  std::string agent = joined->body.substr(joined->body.find("qa_"), 67);

  httplib::Headers page = signInWithLink(client, relay.url(), secret);
  ASSERT_FALSE(page.empty());
  httplib::Result rotated = client.Post("/v1/console/session/1/rotate", page, "{}", "application/json");
  ASSERT_TRUE(rotated && rotated->status == 200) << (rotated ? rotated->body : "no answer");
  std::string newCode = rotated->body.substr(rotated->body.find("\"code\":\"") + 8, 10);
  ASSERT_NE(newCode, oldCode);

  HostProcess again({"-relay", relay.url()},
                    {.home = home.path(), .cwd = home.path("work"), .pty = true, .columns = 200});
  ASSERT_TRUE(again.waitForStdout("resumed session work-default (" + newCode + ")", 15s)) << again.stdoutText();
  EXPECT_EQ(again.stdoutText().find(oldCode), std::string::npos) << again.stdoutText();
  std::ifstream saved(home.path(".qel-host/sessions/work-default.json"));
  std::stringstream file;
  file << saved.rdbuf();
  EXPECT_NE(file.str().find("\"code\":\"" + newCode + "\""), std::string::npos) << file.str();
  EXPECT_NE(file.str().find("\"host_token\":\"qh_"), std::string::npos) << "the rest of the saved session stays";

  httplib::Result events = client.Get("/v1/agent/events?after=0&wait=0", {{"Authorization", "Bearer " + agent}});
  ASSERT_TRUE(events && events->status == 200) << (events ? events->body : "no answer");
  EXPECT_EQ(events->body.find(newCode), std::string::npos) << events->body;
}

// The host's events may be 1 MiB each: an events answer, the agent's or the
// page's, carries about 1 MiB of them and the rest comes with the next call.
TEST(ConsoleRelayd, EventsAnswersAreBoundedInBytesAndLoseNoEvent) {
  TempHome home;
  ASSERT_TRUE(home.makeDir("relay", 0700));
  RelaydProcess relay(home.path("relay"), {"-allow-unsigned"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  httplib::Client client("127.0.0.1", relay.port());
  httplib::Result registered = client.Post("/v1/host/register", R"({"kind":"session","name":"a"})", "application/json");
  ASSERT_TRUE(registered && registered->status == 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(registered->body, m,
                                std::regex(R"re("code":"(\w+)","host_token":"(qh_\w+)".*#login=(ql_[0-9a-f]{64}))re")))
      << registered->body;
  httplib::Headers host = {{"Authorization", "Bearer " + std::string(m[2])}};
  constexpr int kEvents = 6;
  const std::string filler(600 * 1024, 'e');
  for (int i = 0; i < kEvents; ++i)
    ASSERT_EQ(client.Post("/v1/host/event", host, R"({"kind":"note","n":)" + std::to_string(i) + R"(,"text":")" +
                                                      filler + R"("})", "application/json")->status, 200);

  httplib::Result joined = client.Post("/v1/agent/join", R"({"code":")" + std::string(m[1]) + R"("})", "application/json");
  ASSERT_TRUE(joined && joined->status == 200);
  httplib::Headers agent = {{"Authorization", "Bearer " + joined->body.substr(joined->body.find("qa_"), 67)}};
  httplib::Headers page = signInWithLink(client, relay.url(), m[3]);
  ASSERT_FALSE(page.empty());

  struct Reader {
    const char* name;
    std::string path;
    httplib::Headers headers;
  };
  for (const Reader& r : {Reader{"agent", "/v1/agent/events", agent}, Reader{"page", "/v1/console/session/1/events", page}}) {
    int64_t after = 0;
    std::vector<int> seen;
    for (int call = 0; call < kEvents && seen.size() < kEvents; ++call) {
      httplib::Result got = client.Get(r.path + "?wait=0&after=" + std::to_string(after), r.headers);
      ASSERT_TRUE(got && got->status == 200) << r.name;
      EXPECT_LT(got->body.size(), size_t{2} << 20) << r.name;
      std::smatch n;
      for (std::string rest = got->body; std::regex_search(rest, n, std::regex(R"("n":(\d+))")); rest = n.suffix())
        seen.push_back(std::stoi(n[1]));
      ASSERT_TRUE(std::regex_search(got->body, n, std::regex(R"("next":(\d+))"))) << r.name;
      after = std::stoll(n[1]);
    }
    EXPECT_EQ(seen, std::vector<int>({0, 1, 2, 3, 4, 5})) << r.name << ": every event, once, in order";
  }
}

}  // namespace
}  // namespace qel::testing
