// The host's three relay calls (post, event, send) against the loopback relay,
// in process: the bodies and headers the relay receives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "host/host.h"
#include "loopback_relay.h"
#include "sys/files.h"
#include "term/ui.h"
#include "temp_home.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackRelay;

class RelayCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.path();
    setenv("HOME", home_.c_str(), 1);
    relay_.addSession("K1", "tok-1");
    host_.relay = relay_.baseUrl();
    host_.token = "tok-1";
    host_.ui = std::make_unique<Ui>(InputSink{}, [] {}, [] {});  // nothing is typed here
  }

  testing::RelayCall lastCall(const std::string& route) {
    std::optional<testing::RelayCall> call =
        relay_.waitForCall([&](const testing::RelayCall& c) { return c.route == route; }, 10s);
    EXPECT_TRUE(call.has_value());
    return call.value_or(testing::RelayCall{});
  }

  testing::TempHome temp_;
  std::string home_;
  LoopbackRelay relay_;
  Host host_;
};

TEST_F(RelayCalls, SendPostsTheReplyWithSessionAndDeviceHeaders) {
  Response reply;
  reply.id = "r1";
  host_.send(reply);
  testing::RelayCall call = lastCall("/v1/host/reply");
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.body, R"({"id":"r1","output":"","exit_code":0})");
  EXPECT_EQ(call.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(call.header("Content-Type"), "application/json");
  EXPECT_EQ(call.header("X-QEL-Device").size(), 32u);
  EXPECT_EQ(call.header("X-QEL-Device-Sig").size(), 88u);
  EXPECT_EQ(call.header("X-QEL-Key"), "");  // Only register, resume and whoami carry the key.
}

TEST_F(RelayCalls, PostSendsTheEventWithSortedKeys) {
  host_.post({{"kind", "user"}, {"source", "web"}, {"text", "hi"}, {"files", nullptr}});
  EXPECT_EQ(lastCall("/v1/host/event").body, R"({"files":null,"kind":"user","source":"web","text":"hi"})");
}

TEST_F(RelayCalls, EventReportsAnAbsentAgentOnly) {
  struct Case {
    std::string answer;
    std::string printed;
  } cases[] = {
      {R"({"agent_online":false,"code":"K7"})",
       "\u23FA The cloud agent is not connected; your message will be delivered when it returns. On the agent "
       "side send: continue K7\n"},
      {R"({"agent_online":null,"code":"K7"})", ""},
      {R"({"agent_online":true})", ""},
      {R"(not json)", ""},
  };
  for (const Case& c : cases) {
    relay_.scriptEvent(200, c.answer);
    ::testing::internal::CaptureStdout();
    host_.event("terminal", "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.answer;
  }
  EXPECT_EQ(relay_.events().back(), R"({"kind":"user","source":"terminal","text":"hello"})");
}

TEST_F(RelayCalls, SendReportsATransportErrorOnStandardError) {
  relay_.stop();
  Response reply;
  reply.id = "lost";
  ::testing::internal::CaptureStderr();
  host_.send(reply);
  std::string err = ::testing::internal::GetCapturedStderr();
  // "2026/12/15 03:04:05 reply: POST http://…: …"
  EXPECT_TRUE(err.size() > 20 && err[4] == '/' && err[7] == '/' && err[13] == ':') << err;
  EXPECT_NE(err.find(" reply: POST " + host_.relay + "/v1/host/reply: "), std::string::npos) << err;
}

}  // namespace
}  // namespace qel
