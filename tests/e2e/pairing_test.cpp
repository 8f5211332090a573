// Pairing as the user meets it: a new session's banner and saved file, resuming
// it on the next start, the relay's answers to a resume, and the ways a session
// stops.
#include <gtest/gtest.h>
#include <signal.h>

#include "host_process.h"
#include "loopback_relay.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

// Each test starts its hosts itself through start(), so saved files and relay answers can be set
// up first.
class Pairing : public ::testing::Test {
 protected:
  void SetUp() override { home_.makeDir("app"); }

  // Every host gets -relay pointing at the loopback relay and runs in the app folder, so its
  // session is app-default; extra arguments follow -relay.
  std::unique_ptr<HostProcess> start(std::vector<std::string> extra = {},
                                     std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args{"-relay", relay_.baseUrl()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<HostProcess>(args, HostOptions{.home = home_.path(), .cwd = home_.path("app"), .env = env});
  }
  // A missing file reads as "", so searches in it fail instead of throwing.
  std::string savedFile() { return home_.read(".qel-host/sessions/app-default.json").value_or(""); }
  // Writes a saved session without a dir field, with the same 0600 mode the host uses.
  void saveSession(const std::string& relay, const std::string& code, const std::string& token) {
    home_.write(".qel-host/sessions/app-default.json",
                R"({"relay":")" + relay + R"(","code":")" + code + R"(","host_token":")" + token + R"("})", 0600);
  }

  TempHome home_;
  LoopbackRelay relay_;
};

TEST_F(Pairing, RegisterShowsTheBannerAndSavesThePrivateFile) {
  auto host = start();
  ASSERT_TRUE(host->waitForStdout("web console:", 10s)) << host->stdoutText();
  std::string out = host->stdoutText();
  EXPECT_NE(out.find("\u256D\u2500 \u273B qel-host \u2500 new session app-default \u2500"), std::string::npos) << out;
  EXPECT_NE(out.find("\u2502 Send this to the agent:\n\u2502   \u6211"), std::string::npos);
  // The join line carries the relay's base URL and K1, the code the loopback relay hands to the
  // first registration.
  EXPECT_NE(out.find("curl -fsSL --create-dirs -o .qel/join.sh " + relay_.baseUrl() + "/join/K1 && cat .qel/join.sh"),
            std::string::npos);
  EXPECT_NE(out.find("\u2502 Or with qel installed: qel join " + relay_.baseUrl() + " K1\n"), std::string::npos);
  std::string bottom = "\u2570";
  // The closing border is one corner and 48 horizontal lines; the check wants it followed by an
  // empty line.
  for (int i = 0; i < 48; ++i) bottom += "\u2500";
  EXPECT_NE(out.find("\n" + bottom + "\n\n"), std::string::npos) << "the box closes, then an empty line";
  EXPECT_NE(out.find("\u2713 Connected to " + relay_.baseUrl() + " \u00B7 account: none (started without -key"),
            std::string::npos);
  // The host's output is a pipe here, so no escape sequence may appear.
  EXPECT_EQ(out.find("\033"), std::string::npos) << "colours are stripped without a terminal";

  // The folders are private to the user (0700) and the session file is 0600.
  EXPECT_EQ(home_.mode(".qel-host"), 0700u);
  EXPECT_EQ(home_.mode(".qel-host/sessions"), 0700u);
  EXPECT_EQ(home_.mode(".qel-host/sessions/app-default.json"), 0600u);
  // The whole file is compared, so field order matters; tok-1 is the token the loopback relay
  // issued and dir is the folder the host ran in.
  EXPECT_EQ(savedFile(), R"({"relay":")" + relay_.baseUrl() + R"(","code":"K1","host_token":"tok-1","dir":")" +
                             home_.path("app") + R"("})");
  // A 0 ms timeout only looks at calls already recorded.
  std::optional<RelayCall> reg = relay_.waitForCall([](const RelayCall& c) { return c.route == "/v1/host/register"; }, 0ms);
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->header("Content-Type"), "application/json");
  EXPECT_EQ(reg->header("X-QEL-Version"), "dev");
  // Only the signature's length is checked.
  EXPECT_EQ(reg->header("X-QEL-Device-Sig").size(), 88u);
  EXPECT_TRUE(reg->body.starts_with(R"({"group":"","host_info":")")) << reg->body;
  // The host info ends with ", dir " and the folder, and the session is named after the folder
  // with -default.
  EXPECT_NE(reg->body.find(R"(, dir )" + home_.path("app") + R"(","kind":"session","name":"app-default"})"),
            std::string::npos)
      << reg->body;
}

TEST_F(Pairing, SecondStartResumesTheSavedSession) {
  {
    auto first = start();
    ASSERT_TRUE(first->waitForStdout("Connected to", 10s));
    first->closeStdin();
    // Closing standard input detaches: the process exits 0 and keeps the session.
    ASSERT_EQ(first->waitExit(10s), 0);
    EXPECT_NE(first->stdoutText().find("[qel-host] detached. The session is kept"), std::string::npos);
  }
  auto second = start();
  ASSERT_TRUE(second->waitForStdout("Connected to", 10s)) << second->stdoutText();
  std::string out = second->stdoutText();
  EXPECT_NE(out.find("\u256D\u2500 \u273B qel-host \u2500 resumed session app-default (K1)\n"
                     "\u2502 not joined yet; send this to the agent:\n\u2502   \u6211"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\u2502 new session: qel-host -new \u00B7 end this one: /end\n\u2570" ), std::string::npos);
  std::optional<RelayCall> resume = relay_.waitForCall([](const RelayCall& c) { return c.route == "/v1/host/resume"; }, 0ms);
  ASSERT_TRUE(resume);
  // The resume is made with the saved token as a bearer token and an empty body.
  EXPECT_EQ(resume->header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(resume->body, "");
  EXPECT_EQ(resume->header("X-QEL-Device-Sig").size(), 88u);
  // Still one session on the relay: the second start resumed instead of registering.
  EXPECT_EQ(relay_.sessions().size(), 1u);
}

TEST_F(Pairing, ResumeDetailFollowsJoinedAndAgentOnline) {
  relay_.addSession("K9", "tok-9");
  saveSession(relay_.baseUrl(), "K9", "tok-9");
  // Joined, with the agent reported offline, asks the user to have the agent continue with the
  // code.
  relay_.setJoined(true);
  relay_.setAgentOnline(false);
  auto offline = start();
  ASSERT_TRUE(offline->waitForStdout("Connected to", 10s));
  EXPECT_NE(offline->stdoutText().find("the cloud agent is not connected right now. On the agent side send: continue "
                                       "K9 (or start a new session: qel-host -new)"),
            std::string::npos)
      << offline->stdoutText();
  // The first host is ended before the second starts, so they do not share the session at once.
  offline.reset();

  // With no agent status given, the relay's answer leads to the continue-without-a-new-code line.
  relay_.setAgentOnline(std::nullopt);
  auto online = start();
  ASSERT_TRUE(online->waitForStdout("Connected to", 10s));
  EXPECT_NE(online->stdoutText().find("the agent can continue where it left off, no new pairing code needed"),
            std::string::npos);
}

TEST_F(Pairing, ExpiredResumeRegistersANewSession) {
  // A refusal (401), an unknown session (404), a gone one (410) and a 200 whose body is not JSON
  // are all treated as expired.
  for (std::pair<int, std::string> answer : {std::pair<int, std::string>{401, "no"}, {404, ""}, {410, "gone"}, {200, "not json"}}) {
    // Set up again each round, because the previous round replaced the saved file with a new
    // session.
    relay_.addSession("OLD", "tok-old");
    saveSession(relay_.baseUrl(), "OLD", "tok-old");
    relay_.scriptResume(answer.first, answer.second);
    auto host = start();
    ASSERT_TRUE(host->waitForStdout("Connected to", 10s)) << answer.first << host->stdoutText();
    std::string out = host->stdoutText();
    EXPECT_NE(out.find("Saved session OLD has expired; starting a new one.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("new session app-default"), std::string::npos);
    EXPECT_EQ(savedFile().find("OLD"), std::string::npos);
  }
}

TEST_F(Pairing, RefusedResumeKeepsTheFileAndExitsOne) {
  relay_.addSession("OLD", "tok-old");
  saveSession(relay_.baseUrl(), "OLD", "tok-old");
  std::string before = savedFile();
  // A 500 is a refusal, not an expiry: its text is shown trimmed and nothing is registered.
  relay_.scriptResume(500, "  maintenance until noon \n");
  auto host = start();
  EXPECT_EQ(host->waitExit(10s), 1);
  // The whole output is compared, so no banner or other line may be printed.
  EXPECT_EQ(host->stdoutText(),
            "[qel-host] the relay refused to resume session OLD: maintenance until noon\n"
            "[qel-host] the session is kept; run qel-host again once this is resolved (qel-host -new starts a "
            "separate one).\n");
  // The saved file is left byte for byte as it was.
  EXPECT_EQ(savedFile(), before);
}

TEST_F(Pairing, AnotherRelaysSessionIsReplaced) {
  // The saved session belongs to another relay URL than the one the host is given.
  saveSession("http://127.0.0.1:1/ack/qel", "ELSE", "tok-else");
  auto host = start();
  ASSERT_TRUE(host->waitForStdout("Connected to", 10s));
  // The loopback relay never sees a resume for it; the host registers here instead and saves the
  // new relay.
  EXPECT_FALSE(relay_.waitForCalls("/v1/host/resume", 1, 0ms));
  EXPECT_NE(savedFile().find(relay_.baseUrl()), std::string::npos);
}

TEST_F(Pairing, RefusedRegistrationShowsTheRelaysTextAndExitsOne) {
  relay_.scriptRegister(403, " plan limit reached\n");
  auto host = start();
  EXPECT_EQ(host->waitExit(10s), 1);
  // The relay's text is shown trimmed, and nothing is saved.
  EXPECT_EQ(host->stdoutText(), "[qel-host] the relay refused a new session: plan limit reached\n");
  EXPECT_FALSE(home_.exists(".qel-host/sessions/app-default.json"));
}

TEST_F(Pairing, UnreachableRelayFailsRegistrationOnStandardError) {
  std::vector<std::string> args{"-relay", "http://127.0.0.1:1/ack/qel"};
  HostRun run = runHost(args, {.home = home_.path(), .cwd = home_.path("app")});
  EXPECT_EQ(run.exitCode, 1);
  // The failure goes to standard error and names the register request with its full URL.
  EXPECT_NE(run.err.find(" register: POST http://127.0.0.1:1/ack/qel/v1/host/register: "), std::string::npos) << run.err;
}

TEST_F(Pairing, UnreadableIdentityStopsAResume) {
  relay_.addSession("K5", "tok-5");
  saveSession(relay_.baseUrl(), "K5", "tok-5");
  // A device key file with content the host cannot use.
  home_.write(".qel-host/device.key", "abc\n", 0600);
  auto host = start();
  EXPECT_EQ(host->waitExit(10s), 1);
  EXPECT_NE(host->stdoutText().find("[qel-host] cannot read this computer's qel identity (corrupt " +
                                    home_.path(".qel-host/device.key") +
                                    "; delete it (your saved sessions will start anew)); session K5 is kept."),
            std::string::npos)
      << host->stdoutText();
  // The saved session survives, so it can be resumed once the key file is dealt with.
  EXPECT_TRUE(home_.exists(".qel-host/sessions/app-default.json"));
}

TEST_F(Pairing, OnlyTheKeyOptionIsSaved) {
  relay_.addAccount("acct-key", "ana@example.com");
  // The key comes only from the QEL_KEY environment variable here.
  auto fromEnv = start({}, {{"QEL_KEY", "acct-key"}});
  ASSERT_TRUE(fromEnv->waitForStdout("Connected to", 10s));
  EXPECT_NE(fromEnv->stdoutText().find("account: ana@example.com\n"), std::string::npos) << fromEnv->stdoutText();
  // A key from the environment is not written to disk.
  EXPECT_FALSE(home_.exists(".qel-host/key"));
  // The key opens the owner's web console: the agent's commands do not inherit it.
  relay_.enqueue(LoopbackRelay::requestJson("env", "bash", {}, "echo \"key=[$QEL_KEY]\""));
  std::optional<std::string> reply = relay_.waitForReply("env", 10s);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("key=[]"), std::string::npos) << *reply;
  fromEnv.reset();

  // -new makes it register rather than resume, and a key given with -key is saved.
  auto fromFlag = start({"-new", "-key", "acct-key"});
  ASSERT_TRUE(fromFlag->waitForStdout("Connected to", 10s));
  // The key file holds the key and a line end, mode 0600.
  EXPECT_EQ(home_.read(".qel-host/key"), "acct-key\n");
  EXPECT_EQ(home_.mode(".qel-host/key"), 0600u);
}

TEST_F(Pairing, EndOnStandardInputEndsTheSession) {
  auto host = start();
  ASSERT_TRUE(host->waitForStdout("Connected to", 10s));
  // The command is recognised with spaces around it.
  host->writeStdin("  /end  \n");
  EXPECT_EQ(host->waitExit(10s), 0);
  EXPECT_TRUE(host->stdoutText().ends_with("\n[qel-host] session ended\n")) << host->stdoutText();
  std::optional<RelayCall> close = relay_.waitForCall([](const RelayCall& c) { return c.route == "/v1/host/close"; }, 0ms);
  ASSERT_TRUE(close);
  // The close is made with the session's token.
  EXPECT_EQ(close->header("Authorization"), "Bearer tok-1");
  // Ending deletes the saved session.
  EXPECT_FALSE(home_.exists(".qel-host/sessions/app-default.json"));
}

TEST_F(Pairing, EndAsTheLastLineWithoutItsLineEndStillEnds) {
  auto host = start();
  ASSERT_TRUE(host->waitForStdout("Connected to", 10s));
  // /end with no line end, then end of input: the pending line still counts as the command.
  host->writeStdin("/end");
  host->closeStdin();
  EXPECT_EQ(host->waitExit(10s), 0);
  EXPECT_TRUE(host->stdoutText().ends_with("\n[qel-host] session ended\n")) << host->stdoutText();
}

TEST_F(Pairing, SignalsAndEndOfInputDetachAndKeepTheSession) {
  // Each round resumes the session the previous one kept, since detaching does not delete it.
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    // Signals detach once the session polls; while connecting they end the process.
    size_t polls = static_cast<size_t>(relay_.pollCount());
    auto host = start();
    ASSERT_TRUE(host->waitForStdout("Connected to", 10s));
    ASSERT_TRUE(relay_.waitForCalls("/v1/host/next", polls + 1, 10s));
    host->sendSignal(sig);
    // Each signal after polling has begun detaches with exit 0.
    EXPECT_EQ(host->waitExit(10s), 0) << sig;
    EXPECT_TRUE(host->stdoutText().ends_with(
        "\n[qel-host] detached. The session is kept; run qel-host again to resume it (-new for a new one).\n"))
        << host->stdoutText();
    EXPECT_TRUE(home_.exists(".qel-host/sessions/app-default.json"));
  }
  // No round ever closed the session on the relay.
  EXPECT_FALSE(relay_.waitForCalls("/v1/host/close", 1, 0ms));
}

// Two hosts share one home but run in different folders, so each registers its own session.
TEST_F(Pairing, TwoHostsStartingTogetherShareOneDeviceIdentity) {
  home_.makeDir("other");
  HostOptions second{.home = home_.path(), .cwd = home_.path("other")};
  auto a = start();
  HostProcess b({"-relay", relay_.baseUrl()}, second);
  ASSERT_TRUE(a->waitForStdout("Connected to", 10s));
  ASSERT_TRUE(b.waitForStdout("Connected to", 10s));
  std::vector<RelayCall> registrations;
  for (const RelayCall& c : relay_.calls())
    if (c.route == "/v1/host/register") registrations.push_back(c);
  ASSERT_EQ(registrations.size(), 2u);
  // The device id has 32 characters, and both registrations send the same id and key.
  EXPECT_EQ(registrations[0].header("X-QEL-Device").size(), 32u);
  EXPECT_EQ(registrations[0].header("X-QEL-Device"), registrations[1].header("X-QEL-Device"));
  EXPECT_EQ(registrations[0].header("X-QEL-Device-Key"), registrations[1].header("X-QEL-Device-Key"));
  // One key file of 65 bytes is left in the shared home; only its length is checked.
  EXPECT_EQ(home_.read(".qel-host/device.key").value_or("").size(), 65u);
}

TEST_F(Pairing, HeadlessReadsNothing) {
  // Headless, the host does not read standard input: closing it neither ends nor detaches the
  // session, and requests are still answered.
  auto host = start({"-headless"});
  ASSERT_TRUE(host->waitForStdout("Connected to", 10s));
  host->closeStdin();
  relay_.enqueue(LoopbackRelay::requestJson("p", "ping"));
  EXPECT_TRUE(relay_.waitForReply("p", 10s));
  EXPECT_FALSE(host->exited());
}

}  // namespace
}  // namespace qel::testing
