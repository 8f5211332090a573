// The web console signed in with an account key, over HTTP as the page
// speaks it, against the real qel-relayd with -keys and a real
// `qel-host -daemon -key`: the machine is listed, its folders browse, a
// session started in one registers and opens for the same sign-in.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "eventually.h"
#include "host_process.h"
#include "relayd_process.h"
#include "session_children.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json parse(const httplib::Result& r) {
  return r ? json::parse(r->body, nullptr, false) : json();
}

class ConsoleAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.makeDir("relay", 0700) && home_.write("keys", "alice key-of-alice\nbob key-of-bob\n", 0600));
    ASSERT_TRUE(home_.write("projects/web/index.html", "<p>hi</p>\n") && home_.makeDir("projects/.cache"));
    relay_ = std::make_unique<RelaydProcess>(home_.path("relay"), std::vector<std::string>{"-keys", home_.path("keys")});
    ASSERT_FALSE(relay_->url().empty()) << relay_->output();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", relay_->port());
    client_->set_read_timeout(60, 0);
  }
  void TearDown() override {
    if (daemon_) killHostsOfRelay(relay_->url(), daemon_->pid());
  }

  httplib::Headers headers() const {
    return {{"Origin", relay_->url()}, {"Cookie", cookie_}, {"X-QEL-Console", token_}};
  }
  httplib::Result post(const std::string& path, const json& body) {
    return client_->Post(path, headers(), body.dump(), "application/json");
  }
  httplib::Result machine(int64_t id, const std::string& op, const std::vector<std::string>& args) {
    return post("/v1/console/session/" + std::to_string(id) + "/machine", json{{"op", op}, {"args", args}});
  }
  json account() { return parse(client_->Get("/v1/console/account", headers())); }
  // The listed entry that `match` picks, once there is one.
  json listed(const std::function<bool(const json&)>& match) {
    json found;
    eventually([&] {
      for (const json& s : account().value("sessions", json::array()))
        if (match(s)) found = s;
      return !found.is_null();
    });
    return found;
  }

  TempHome home_;
  std::unique_ptr<RelaydProcess> relay_;
  std::unique_ptr<httplib::Client> client_;
  std::unique_ptr<HostProcess> daemon_;
  std::string cookie_, token_;
};

TEST_F(ConsoleAccount, TheKeySignsInListsTheMachineBrowsesAndStartsASessionThere) {
  daemon_ = std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay_->url(), "-daemon", "-key", "key-of-alice"},
                                          HostOptions{.home = home_.path(), .cwd = home_.path()});
  ASSERT_TRUE(daemon_->waitForStdout("is online", 15s)) << daemon_->stdoutText() << daemon_->stderrText();

  // Signing in: a wrong key is refused, the right one sets the console's cookie.
  EXPECT_EQ(post("/v1/console/account/signin", {{"key", "key-of-mallory"}})->status, 401);
  httplib::Result signin = post("/v1/console/account/signin", {{"key", "key-of-alice"}});
  ASSERT_TRUE(signin && signin->status == 200) << (signin ? signin->body : "no answer");
  std::string setCookie = signin->get_header_value("Set-Cookie");
  EXPECT_NE(setCookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << setCookie;
  cookie_ = setCookie.substr(0, setCookie.find(';'));
  token_ = parse(signin)["token"];
  EXPECT_EQ(relay_->output().find("key-of-alice"), std::string::npos) << "the key is never logged";

  // The machine is listed, its daemon online.
  json machineEntry = listed([](const json& s) { return s["kind"] == "machine" && s["host_online"] == true; });
  ASSERT_TRUE(machineEntry.is_object()) << account().dump();
  int64_t machineId = machineEntry["id"];
  EXPECT_EQ(machineEntry["folder"], home_.path());

  // Browsing: a relative folder is the daemon's own; hidden names only with -a.
  httplib::Result ls = machine(machineId, "ls", {"projects"});
  ASSERT_TRUE(ls && ls->status == 200) << (ls ? ls->body : "no answer");
  json browsed = parse(ls);
  ASSERT_EQ(browsed["exit_code"], 0) << browsed;
  json listing = json::parse(std::string(browsed["output"]));
  EXPECT_EQ(listing["path"], home_.path("projects"));
  ASSERT_EQ(listing["entries"].size(), 1u) << listing;
  EXPECT_EQ(listing["entries"][0]["name"], "web");
  json all = json::parse(std::string(parse(machine(machineId, "ls", {"projects", "-a"}))["output"]));
  EXPECT_EQ(all["entries"].size(), 2u) << all;
  json missing = parse(machine(machineId, "ls", {"projects/nothing-here"}));
  EXPECT_EQ(missing["exit_code"], 1) << missing;

  // The console's calls come from the page alone.
  httplib::Headers foreign = headers();
  foreign.erase("Origin");
  foreign.emplace("Origin", "https://evil.example");
  EXPECT_EQ(client_->Post("/v1/console/session/" + std::to_string(machineId) + "/machine", foreign,
                          R"({"op":"ls"})", "application/json")
                ->status,
            403);

  // Starting a session in a folder: the answer names the session, which registers under the account.
  httplib::Result started = machine(machineId, "start", {home_.path("projects/web"), "", "team", "ask"});
  ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no answer");
  json result = parse(started);
  ASSERT_EQ(result["exit_code"], 0) << result;
  ASSERT_TRUE(result.contains("session")) << result;
  int64_t sessionId = result["session"];
  EXPECT_EQ(json::parse(std::string(result["output"]))["name"], "web-default");

  json session = listed([&](const json& s) { return s["id"] == sessionId && s["host_online"] == true; });
  ASSERT_TRUE(session.is_object()) << account().dump();
  EXPECT_EQ(session["name"], "web-default");
  EXPECT_EQ(session["group"], "team");
  EXPECT_EQ(session["folder"], home_.path("projects/web"));
  EXPECT_EQ(session["machine"], machineId);
  EXPECT_EQ(session["joined"], false);
  httplib::Result status = client_->Get("/v1/console/session/" + std::to_string(sessionId) + "/status", headers());
  ASSERT_TRUE(status && status->status == 200) << (status ? status->body : "no answer");
  EXPECT_EQ(parse(status)["name"], "web-default");

  // The machine's trail names the start and who asked for it.
  json trail = parse(client_->Get("/v1/console/session/" + std::to_string(machineId) + "/audit", headers()));
  ASSERT_FALSE(trail["entries"].empty()) << trail;
  EXPECT_EQ(trail["entries"].back()["detail"],
            "start " + home_.path("projects/web") + ", mode ask, signed in as account alice");

  // Ending it from the console ends its process; sign-out closes everything.
  ASSERT_EQ(post("/v1/console/session/" + std::to_string(sessionId) + "/end", json::object())->status, 200);
  EXPECT_TRUE(hostsOfRelayEnd(relay_->url(), daemon_->pid(), 20s)) << "the started session ends with its session";
  ASSERT_EQ(post("/v1/console/signout", json::object())->status, 200);
  EXPECT_EQ(client_->Get("/v1/console/account", headers())->status, 401);
  EXPECT_EQ(machine(machineId, "ls", {})->status, 401);
}

// Another owner's sign-in sees nothing of this one's machine, and cannot reach it.
TEST_F(ConsoleAccount, AnotherOwnersSignInNeitherListsNorReachesTheMachine) {
  daemon_ = std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay_->url(), "-daemon", "-key", "key-of-alice"},
                                          HostOptions{.home = home_.path(), .cwd = home_.path()});
  ASSERT_TRUE(daemon_->waitForStdout("is online", 15s)) << daemon_->stdoutText() << daemon_->stderrText();
  httplib::Result signin = post("/v1/console/account/signin", {{"key", "key-of-bob"}});
  ASSERT_TRUE(signin && signin->status == 200);
  std::string setCookie = signin->get_header_value("Set-Cookie");
  cookie_ = setCookie.substr(0, setCookie.find(';'));
  token_ = parse(signin)["token"];
  EXPECT_EQ(account()["sessions"], json::array());
  for (int64_t id = 1; id <= 3; ++id) EXPECT_EQ(machine(id, "ls", {})->status, 404) << id;
}

}  // namespace
}  // namespace qel::testing
