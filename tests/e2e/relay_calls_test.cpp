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
    // HOME points at the temporary folder before any call, so whatever the host keeps under the
    // home folder is created there.
    home_ = temp_.path();
    setenv("HOME", home_.c_str(), 1);
    // The host's token is the one session K1 was added with, and the first test expects it back as
    // "Bearer tok-1".
    relay_.addSession("K1", "tok-1");
    host_.relay = relay_.baseUrl();
    host_.token = "tok-1";
    host_.ui = std::make_unique<Ui>(InputSink{}, [] {}, [] {});  // nothing is typed here
  }

  // Waits up to 10 s for a recorded call on `route`; on timeout it records a failure and returns
  // an empty RelayCall, so the checks that follow fail instead of crashing.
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
  // A default Response still sends output "" and exit_code 0, with the keys in the order id,
  // output, exit_code.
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
  // The body comes out with its keys in alphabetical order, and the null value stays as JSON null.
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
  // Each case scripts the relay's answer to one event; only an explicit agent_online false prints
  // the notice with the code K7, while null, true or a body that is not JSON prints nothing.
  for (const Case& c : cases) {
    relay_.scriptEvent(200, c.answer);
    ::testing::internal::CaptureStdout();
    host_.event("terminal", "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.answer;
  }
  // The four calls all sent the same body, shown here for the last one.
  EXPECT_EQ(relay_.events().back(), R"({"kind":"user","source":"terminal","text":"hello"})");
}

TEST_F(RelayCalls, SendReportsATransportErrorOnStandardError) {
  // With the relay stopped the POST fails before any status arrives, so the log line names the
  // method and URL instead of a status.
  relay_.stop();
  // A patience of zero allows a single attempt, so exactly one line is logged.
  host_.replyPatience = std::chrono::seconds(0);  // one attempt, as through an outage that outlasts the retries
  Response reply;
  reply.id = "lost";
  ::testing::internal::CaptureStderr();
  host_.send(reply);
  std::string err = ::testing::internal::GetCapturedStderr();
  // "2026/12/15 03:04:05 reply: POST http://…: …"
  EXPECT_TRUE(err.size() > 20 && err[4] == '/' && err[7] == '/' && err[13] == ':') << err;
  EXPECT_NE(err.find(" reply: POST " + host_.relay + "/v1/host/reply: "), std::string::npos) << err;
}

TEST_F(RelayCalls, SendRetriesAReplyThroughPassingTroubleOnly) {
  struct Case {
    // After its scripted statuses the relay answers 200, so {502, 409} means a 502 and a retry,
    // then a 409 that counts as delivered: two attempts and one log line.
    std::vector<int> answers;  // scripted for the reply's attempts, in order; 200 after them
    size_t attempts;
    std::string logged;  // on standard error; "" for nothing
  } cases[] = {
      {{}, 1, ""},
      {{409}, 1, ""},  // the relay has this reply already: an earlier attempt's answer was lost
      {{404}, 1, " reply: 404 Not Found\n"},
      {{410}, 1, " reply: 410 Gone\n"},
      {{401}, 1, " reply: 401 Unauthorized\n"},
      {{503}, 2, " reply: 503 Service Unavailable (retrying)\n"},
      {{429}, 2, " reply: 429 Too Many Requests (retrying)\n"},
      {{502, 409}, 2, " reply: 502 Bad Gateway (retrying)\n"},
  };
  // Ids r1, r2 and so on keep each case's attempts apart, since relay_.calls() still holds those
  // of earlier cases.
  int n = 0;
  for (const Case& c : cases) {
    std::string id = "r" + std::to_string(++n);
    for (int status : c.answers) relay_.scriptAnswer("/v1/host/reply", status, "");
    Response reply;
    reply.id = id;
    reply.output = "once";
    ::testing::internal::CaptureStderr();
    host_.send(reply);
    std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<testing::RelayCall> attempts;
    for (const testing::RelayCall& call : relay_.calls())
      if (call.route == "/v1/host/reply" && call.body.find("\"" + id + "\"") != std::string::npos) attempts.push_back(call);
    ASSERT_EQ(attempts.size(), c.attempts) << id;
    // A retry resends the same body; only headers such as the nonce change.
    for (const testing::RelayCall& a : attempts) EXPECT_EQ(a.body, attempts[0].body) << id;
    if (attempts.size() > 1) {  // a device signature is good for one call
      EXPECT_NE(attempts[1].header("X-QEL-Device-Nonce"), attempts[0].header("X-QEL-Device-Nonce")) << id;
    }
    if (c.logged.empty()) EXPECT_EQ(err, "") << id;
    else EXPECT_TRUE(err.size() > c.logged.size() && err.ends_with(c.logged)) << id << ": " << err;
  }
}

// With 1 s of patience the second attempt comes after one second and then the reply is given up,
// so the third scripted 503 is never used.
TEST_F(RelayCalls, SendGivesUpOnAReplyOnceItsPatienceIsSpent) {
  host_.replyPatience = std::chrono::seconds(1);
  for (int i = 0; i < 3; ++i) relay_.scriptAnswer("/v1/host/reply", 503, "");
  Response reply;
  reply.id = "late";
  ::testing::internal::CaptureStderr();
  host_.send(reply);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(relay_.replies().size(), 2u);  // at once, and one second later
  EXPECT_NE(err.find(" reply: 503 Service Unavailable (retrying)\n"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with(" reply: 503 Service Unavailable (given up; the reply is lost)\n")) << err;
}

}  // namespace
}  // namespace qel
