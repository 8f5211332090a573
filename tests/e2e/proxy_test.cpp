// QEL_PROXIES through real forward proxies (tinyproxy): the first reachable
// entry carries every relay call, and none reachable means a direct connection.
#include <gtest/gtest.h>

#include "host_process.h"
#include "loopback_relay.h"
#include "temp_home.h"
#include "tinyproxy.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

class Proxies : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup installs it)";
    relay.setPollHold(100ms);  // frequent polls: each one asks the chooser again
  }

  // Starts a headless host whose relay calls go wherever `env` sends them.
  std::unique_ptr<HostProcess> startHost(std::map<std::string, std::optional<std::string>> env) {
    return std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay.baseUrl(), "-headless"},
                                         HostOptions{.home = home.path(), .env = std::move(env)});
  }

  // The first poll since `since` through the proxy whose Via starts so ("" : directly), if one arrives in time.
  std::optional<RelayCall> pollVia(const std::string& via, std::chrono::milliseconds timeout) {
    return relay.waitForCall(
        [&](const RelayCall& call) {
          return call.route == "/v1/host/next" && call.at > since &&
                 (via.empty() ? call.header("Via").empty() : call.header("Via").starts_with(via));
        },
        timeout);
  }

  TempHome home;
  LoopbackRelay relay;
  std::chrono::steady_clock::time_point since{};
};

TEST_F(Proxies, TheFirstReachableEntryCarriesTheCallsAndTheFirstIsBackWithinFiveSeconds) {
  Tinyproxy first("first"), second("second");
  ASSERT_TRUE(second.start());
  auto host = startHost({{"QEL_PROXIES", first.address() + ", " + second.address()}});
  ASSERT_TRUE(pollVia(second.via(), 10s)) << host->stdoutText();
  std::optional<RelayCall> registered =
      relay.waitForCall([](const RelayCall& call) { return call.route == "/v1/host/register"; }, 0ms);
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->header("Via").starts_with(second.via())) << registered->header("Via");

  ASSERT_TRUE(first.start());
  since = std::chrono::steady_clock::now();
  // The failed probe of the first is remembered for 5 s; a poll takes 0.1 s.
  EXPECT_TRUE(pollVia(first.via(), 8s));
}

TEST_F(Proxies, WhatTheListLeavesToTheUsualVariables) {
  Tinyproxy live("live"), dead("dead");
  ASSERT_TRUE(live.start());
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string via;  // "" : direct
  };
  const std::vector<Case> cases = {
      // libcurl reads only the lower-case variable for http.
      {"all down: direct, not the usual proxy",
       {{"QEL_PROXIES", dead.address() + ",127.0.0.1"}, {"http_proxy", live.address()}, {"HTTPS_PROXY", live.address()}},
       ""},
      {"nothing usable: the usual proxy stays", {{"QEL_PROXIES", ",, ,http://h:abc"}, {"http_proxy", live.address()}},
       live.via()},
      {"NO_PROXY does not bypass the chosen proxy",
       {{"QEL_PROXIES", "http://" + live.address()}, {"NO_PROXY", "*"}, {"no_proxy", "*"}},
       live.via()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    since = std::chrono::steady_clock::now();
    auto host = startHost(c.env);
    std::optional<RelayCall> good = pollVia(c.via, 10s);
    EXPECT_TRUE(good) << host->stdoutText();
    // And never the other way from its first poll on (a call the previous
    // case's host sent just before it was killed may be read after `since`).
    if (good) since = good->at;
    EXPECT_FALSE(relay.waitForCall(
        [&](const RelayCall& call) {
          return call.at > since && (c.via.empty() ? !call.header("Via").empty() : call.header("Via").empty());
        },
        0ms));
  }
}

}  // namespace
}  // namespace qel::testing
