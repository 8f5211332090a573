// The request loop and dispatcher as the agent and the user meet them: relay
// outages, refusals and endings, the web console's requests, the agent's
// operations, and waiting for the user.
#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "host_process.h"
#include "loopback_relay.h"
#include "sys/text.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using Json = std::string;

// Every test gets a fresh home with an app folder, its own loopback relay and a host already
// polling it, so requests can be queued straight away.
class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.makeDir("app");
    host_ = std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay_.baseUrl()},
                                          HostOptions{.home = home_.path(), .cwd = home_.path("app")});
    // Waiting for the first poll means registration is done and the request loop runs; a failed
    // ASSERT here stops the test before its body.
    ASSERT_TRUE(relay_.waitForCalls("/v1/host/next", 1, 10s)) << host_->stdoutText();
  }

  // Queues one request and waits up to 20 s for the reply with the same id; on a timeout the
  // EXPECT fails and an empty string comes back, so the caller's comparisons fail instead of
  // crashing.
  Json call(const std::string& id, const std::string& op, std::vector<std::string> args = {},
            const std::string& stdinText = "", int64_t timeout = 0) {
    relay_.enqueue(LoopbackRelay::requestJson(id, op, std::move(args), stdinText, timeout));
    std::optional<std::string> reply = relay_.waitForReply(id, 20s);
    EXPECT_TRUE(reply.has_value()) << id << "\n" << host_->stdoutText();
    return reply.value_or("");
  }

  TempHome home_;
  LoopbackRelay relay_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(Loop, AnswersPingAndUnknownOps) {
  EXPECT_EQ(call("1", "ping"), R"({"id":"1","output":"pong","exit_code":0})");
  // An op the dispatcher does not know still gets a reply, with exit code 2 and its name in the
  // output.
  EXPECT_EQ(call("2", "frobnicate"), R"({"id":"2","output":"unknown op frobnicate","exit_code":2})");
  EXPECT_TRUE(host_->waitForStdout("\u23FA Agent connected\n", 5s));
  // The second search starts just past the first match, so the connected notice must appear only
  // once even after two requests.
  EXPECT_EQ(host_->stdoutText().find("Agent connected", host_->stdoutText().find("Agent connected") + 1),
            std::string::npos);
}

TEST_F(Loop, SayAndSayTextAreShownAsAgentText) {
  // The last argument's text is drawn before the request's text; the expected output shows
  // emphasis and code marks removed and the list item drawn as an indented bullet.
  relay_.enqueue(LoopbackRelay::requestJson("s", "say", {}, "# Plan\n- first `step`", 0, "thinking **hard**"));
  ASSERT_TRUE(relay_.waitForReply("s", 10s));
  EXPECT_TRUE(host_->waitForStdout("\u23FA thinking hard\n\u23FA Plan\n  \u2022 first step\n", 5s)) << host_->stdoutText();
}

TEST_F(Loop, RequestThatIsNotJsonIsDroppedAndTheLoopGoesOn) {
  relay_.enqueue("{not json");
  EXPECT_EQ(call("after", "ping"), R"({"id":"after","output":"pong","exit_code":0})");
  // The malformed request gets no reply at all: the only reply counted is the ping's.
  EXPECT_EQ(relay_.replies().size(), 1u);
}

TEST_F(Loop, ARequestDeliveredAgainRunsOnce) {
  // A relay that could not tell the first delivery arrived sends it again.
  std::string twice = LoopbackRelay::requestJson("twice", "say", {}, "said-once");
  relay_.enqueue(twice);
  relay_.enqueue(twice);
  // The ping queued after both copies is answered, so by then both deliveries have been taken from
  // the queue.
  EXPECT_EQ(call("after", "ping"), R"({"id":"after","output":"pong","exit_code":0})");
  ASSERT_TRUE(relay_.waitForReply("twice", 10s));
  // The terminal draws on a thread of its own: the text may follow the reply.
  ASSERT_TRUE(host_->waitForStdout("said-once", 5s)) << host_->stdoutText();
  std::string out = host_->stdoutText();
  size_t first = out.find("said-once");
  // Searching again past the first match proves the text was drawn only once.
  EXPECT_EQ(out.find("said-once", first + 1), std::string::npos) << out;
  EXPECT_EQ(relay_.replies().size(), 2u) << "one reply each for twice and after";
}

TEST_F(Loop, WebInputIsShownPostedAndQueued) {
  // An input request is acknowledged with empty output; its text goes on to the terminal, the
  // relay's events and the wait queue.
  EXPECT_EQ(call("i", "input", {}, "  fix the\ntests  "), R"({"id":"i","output":"","exit_code":0})");
  EXPECT_TRUE(host_->waitForStdout("> fix the \n  tests \n  \u23BF  from the web console\n", 5s)) << host_->stdoutText();
  std::optional<std::string> event = relay_.waitForEventKind("user", 5s);
  ASSERT_TRUE(event);
  // The whole event string is compared, so key order and the null files field are part of what is
  // checked; the text keeps its spaces and line break untouched.
  EXPECT_EQ(*event, R"({"files":null,"kind":"user","source":"web","text":"  fix the\ntests  "})");
  // The raw string holds a backslash and n, as the newline appears escaped in the reply's JSON;
  // the wait returns the message with its outer spaces gone.
  EXPECT_NE(call("w", "wait").find(R"("output":"=== [USER MESSAGE] ===\nfix the\ntests\n=== [END USER MESSAGE] ===")"),
            std::string::npos);
}

TEST_F(Loop, EmptyWebInputQueuesAnEmptyMessage) {
  call("i", "input");
  EXPECT_TRUE(host_->waitForStdout(">  \n", 5s)) << host_->stdoutText();
  // Even an empty input is queued: the next reply carries a steer list holding one empty string.
  EXPECT_NE(call("r", "ping").find(R"("steer":[""])"), std::string::npos);
}

TEST_F(Loop, WebStopIsShownAndTellsTheAgent) {
  // The "stop" argument turns the input into a stop request rather than a message.
  call("s", "input", {"stop"});
  EXPECT_TRUE(host_->waitForStdout("\u23FA Stop requested from the web console\n", 5s));
  std::optional<std::string> event = relay_.waitForEventKind("system", 5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, R"({"kind":"system","text":"已请求 agent 停下并等待"})");
  // The stop reaches the agent as text added to its next reply, here a ping's.
  EXPECT_NE(call("p", "ping").find("[the user pressed stop in the web console] Stop what you are doing now"),
            std::string::npos);
}

TEST_F(Loop, AnswerAndSettingsAreAcknowledged) {
  EXPECT_EQ(call("a", "answer", {"only-one"}), R"({"id":"a","output":"","exit_code":0})");
  EXPECT_EQ(call("s", "settings", {"mode=ask"}), R"({"id":"s","output":"","exit_code":0})");
}

TEST_F(Loop, TypedMessagesBecomeSteersInTypedOrderOnce) {
  // The backslash at the end of the second line joins it to the next, so the two typed lines
  // become one message that keeps its line break.
  host_->writeStdin("first\nsecond \\\ncontinued\n");
  // The plain reader queues lines as they come; a wait takes only the oldest.
  std::string first = call("w1", "wait");
  EXPECT_NE(first.find("=== [USER MESSAGE] ===\\nfirst\\n=== [END USER MESSAGE] ==="), std::string::npos) << first;
  // The second is queued as its "user" event goes out.
  auto second = [](const std::string& body) { return body.find(R"(second \ncontinued)") != std::string::npos; };
  // Waiting for the second message's user event makes sure it is queued before the ping, which
  // would otherwise race the reader.
  ASSERT_TRUE(relay_.waitForEvent(second, 10s));
  std::string steered = call("p", "ping");
  EXPECT_NE(steered.find(R"("steer":["second \ncontinued"])"), std::string::npos) << steered;
  std::string again = call("p2", "ping");
  // A steer is handed out once: the following ping carries none.
  EXPECT_EQ(again.find("steer"), std::string::npos) << again;
}

TEST_F(Loop, WaitTimeLimitsAndWhatEndsThem) {
  // A message typed later ends a pending wait.
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "  \n  ", 0));
  // A poll answered with 200 means the host has taken the wait request, so the line typed next
  // arrives while the wait is pending.
  ASSERT_TRUE(relay_.waitForCall([](const RelayCall& c) { return c.route == "/v1/host/next" && c.status == 200; }, 5s));
  host_->writeStdin("hello there\n");
  std::optional<std::string> reply = relay_.waitForReply("w", 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"id":"w","output":"=== [USER MESSAGE] ===\nhello there\n=== [END USER MESSAGE] ===","exit_code":0})");
  EXPECT_EQ(host_->stdoutText().find("\u23FA \n"), std::string::npos) << "a blank message is not shown";
}

TEST_F(Loop, WaitShowsTheAgentsMessageThenAnEmptyRow) {
  relay_.enqueue(LoopbackRelay::requestJson("w", "wait", {}, "Done. What next?", 0));
  ASSERT_TRUE(host_->waitForStdout("\u23FA Done. What next?\n\n", 5s)) << host_->stdoutText();
  // Typing a line ends the pending wait, so the reply is checked and the host is not left waiting.
  host_->writeStdin("stop\n");
  EXPECT_TRUE(relay_.waitForReply("w", 10s));
}

TEST_F(Loop, ByeClosesTheSession) {
  relay_.enqueue(LoopbackRelay::requestJson("b", "bye", {}, "All done."));
  std::optional<std::string> reply = relay_.waitForReply("b", 10s);
  ASSERT_TRUE(reply);
  // The reply to bye carries "closed":true alongside the closing text.
  EXPECT_EQ(*reply, R"({"id":"b","output":"[SESSION CLOSED]","exit_code":0,"closed":true})");
  EXPECT_EQ(host_->waitExit(10s), 0);
  EXPECT_NE(host_->stdoutText().find("\u23FA All done.\n"), std::string::npos);
  EXPECT_TRUE(host_->stdoutText().ends_with("[qel-host] session ended\n"));
  EXPECT_TRUE(relay_.waitForCalls("/v1/host/close", 1, 5s));
  // A closed session also loses its saved file, unlike a detach.
  EXPECT_FALSE(home_.exists(".qel-host/sessions/app-default.json"));
}

TEST_F(Loop, EndAfterwardsIsQuietWhenTheRelayAnswersGone) {
  host_->writeStdin("/end\n");
  EXPECT_EQ(host_->waitExit(10s), 0);
  // Ending from the keyboard exits 0 without the message a relay-ended session prints.
  EXPECT_EQ(host_->stdoutText().find("the session was ended"), std::string::npos);
}

TEST_F(Loop, GoneSessionsEndWithExitOneAndForgetTheFile) {
  // The next poll is answered 410.
  relay_.scriptPoll(410);
  EXPECT_EQ(host_->waitExit(10s), 1);
  EXPECT_TRUE(host_->stdoutText().ends_with(
      "[qel-host] the session was ended (in the web console, by the agent, or by plan limits). Run qel-host again "
      "for a new one.\n"));
  // A session the relay reports gone is forgotten: its saved file is removed.
  EXPECT_FALSE(home_.exists(".qel-host/sessions/app-default.json"));
}

TEST_F(Loop, UnauthorisedPollNamesTheStatus) {
  relay_.scriptPoll(401);
  EXPECT_EQ(host_->waitExit(10s), 1);
  EXPECT_TRUE(host_->stdoutText().ends_with(
      "[qel-host] the relay no longer has this session (401 Unauthorized). Run qel-host again for a new pairing "
      "code.\n"))
      << host_->stdoutText();
}

TEST_F(Loop, RelayTroubleIsReportedOnceAndBacksOff) {
  // Three polls in a row are answered 503 before the relay answers normally again.
  for (int i = 0; i < 3; ++i) relay_.scriptPoll(503);
  ASSERT_TRUE(host_->waitForStdout("\u23FA Relay returned 503 Service Unavailable, reconnecting\u2026\n", 10s));
  ASSERT_TRUE(host_->waitForStdout("\u23FA Reconnected\n", 20s)) << host_->stdoutText();
  std::string out = host_->stdoutText();
  // The trouble line is printed once for the whole outage, however many polls fail.
  EXPECT_EQ(out.find("Relay returned", out.find("Relay returned") + 1), std::string::npos);
  EXPECT_EQ(call("p", "ping"), R"({"id":"p","output":"pong","exit_code":0})");

  // The failed polls were followed by pauses of 1, 2 and 4 seconds.
  std::vector<RelayCall> polls;
  for (const RelayCall& c : relay_.calls())
    if (c.route == "/v1/host/next") polls.push_back(c);
  // At least the three failed polls and two more are needed to measure the three pauses.
  ASSERT_GE(polls.size(), 5u);
  // gap(i) is the time between poll i and poll i+1; each lower bound leaves 50 ms of slack and
  // each upper bound just under twice the pause, so the pauses must double and not grow faster.
  auto gap = [&](size_t i) { return polls[i + 1].at - polls[i].at; };
  EXPECT_GE(gap(0), 950ms);
  EXPECT_LT(gap(0), 1900ms);
  EXPECT_GE(gap(1), 1950ms);
  EXPECT_LT(gap(1), 3900ms);
  EXPECT_GE(gap(2), 3950ms);
  EXPECT_LT(gap(2), 7900ms);
}

TEST_F(Loop, RefusalShowsTheRelaysTextAndRetries) {
  // A 409 is a refusal: its body is shown with outer spaces trimmed and "(retrying)" added.
  relay_.scriptPoll(409, "  another host holds this session \n");
  EXPECT_TRUE(host_->waitForStdout("\u23FA another host holds this session (retrying)\n", 10s)) << host_->stdoutText();
  int polls = relay_.pollCount();
  // The next poll waits 30 seconds; it has not come a moment later.
  EXPECT_FALSE(relay_.waitForCalls("/v1/host/next", static_cast<size_t>(polls) + 1, 1500ms));
}

TEST_F(Loop, ARelayThatDisappearsIsFollowedBackWithNothingLost) {
  ASSERT_TRUE(relay_.setDown(true));
  // The message ends with an open parenthesis; the detail inside it is not checked.
  ASSERT_TRUE(host_->waitForStdout("\u23FA Relay unreachable, reconnecting\u2026 (", 15s)) << host_->stdoutText();
  host_->writeStdin("typed while away\n");
  ASSERT_TRUE(relay_.setDown(false));
  // 40 s leaves room for the reconnect back-off to reach the relay once it is up again.
  ASSERT_TRUE(host_->waitForStdout("\u23FA Reconnected\n", 40s)) << host_->stdoutText();
  std::string out = host_->stdoutText();
  EXPECT_EQ(out.find("Relay unreachable", out.find("Relay unreachable") + 1), std::string::npos);
  // A line typed while the relay was down is kept and handed to the next wait.
  EXPECT_NE(call("w", "wait").find("typed while away"), std::string::npos);
}

// Entries whose names start with a dot are skipped, which drops "." and ".."; a folder that cannot
// be opened counts as 0.
int countEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(Loop, HundredsOfRequestsGetOneReplyEachWithoutLeaks) {
  call("warm", "ping");
  // On Linux, /proc/<pid>/task holds one entry per thread and /proc/<pid>/fd one per open
  // descriptor.
  std::string proc = "/proc/" + std::to_string(host_->pid());
  int threadsBefore = countEntries(proc + "/task");
  // Counted after the warm-up ping, so the relay connection the host opened for it is already in
  // the baseline.
  int fdsBefore = countEntries(proc + "/fd");
  int sent = 0;
  // A burst of requests at once, every one answered exactly once; then the
  // host's threads and descriptors once they have settled. Handler threads end
  // with their reply, or when kept for the next request 2 s later. Connections to the relay and call handles (a socket pair
  // each) are pooled, a handful of each at most, so descriptors may grow by
  // those pools but never with the number of requests.
  auto burst = [&](int count) {
    int first = sent;
    // Ids continue across bursts (b0 to b299, then b300 to b599), so the second burst's replies
    // cannot be mistaken for the first's.
    for (int i = 0; i < count; ++i) relay_.enqueue(LoopbackRelay::requestJson(concat({"b", std::to_string(sent++)}), "ping"));
    for (int i = first; i < sent; ++i) EXPECT_TRUE(relay_.waitForReply(concat({"b", std::to_string(i)}), 30s)) << i;
    auto until = std::chrono::steady_clock::now() + 10s;
    // Polls every 10 ms for up to 10 s while the threads settle, then checks once more below.
    while (countEntries(proc + "/task") > threadsBefore && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_LE(countEntries(proc + "/task"), threadsBefore);
    // 16 descriptors of slack cover the pooled connections and call handles.
    EXPECT_LE(countEntries(proc + "/fd"), fdsBefore + 16);
  };
  burst(300);
  burst(300);
  // 601 is the warm-up ping plus two bursts of 300.
  EXPECT_EQ(relay_.replies().size(), 601u);
  for (const std::string& reply : relay_.replies()) EXPECT_NE(reply.find(R"("output":"pong")"), std::string::npos);
}

}  // namespace
}  // namespace qel::testing
