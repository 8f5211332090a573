// Start-up as the user meets it: one-shot options, session names and -new,
// the debug trace.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "host_process.h"
#include "loopback_relay.h"
#include "sys/text.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

TEST(Startup, VersionPrintsAndEndsBeforeAnythingElse) {
  TempHome home;
  HostRun run = runHost({"-version", "-list"}, {.home = home.path()});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "qel-host dev\n");
  EXPECT_FALSE(home.exists(".qel-host"));
}

TEST(Startup, HelpListsEveryOptionOnStandardError) {
  TempHome home;
  for (const char* help : {"-h", "--help", "-help"}) {
    HostRun run = runHost({help}, {.home = home.path()});
    EXPECT_EQ(run.exitCode, 0) << help;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Usage of qel-host:\n  -relay string\n    \trelay base URL (default ")) << run.err;
    EXPECT_NE(run.err.find("  -lang string\n    \tlanguage: en, zh, zh-TW, de, ja (default: from the locale)\n"),
              std::string::npos);
  }
}

TEST(Startup, BadOptionsPrintTheErrorAndTheListingWithExitTwo) {
  TempHome home;
  for (std::vector<std::string> args : {std::vector<std::string>{"-bogus"}, {"-new=perhaps"}, {"-relay"}}) {
    HostRun run = runHost(args, {.home = home.path()});
    EXPECT_EQ(run.exitCode, 2) << args[0];
    EXPECT_NE(run.err.find("\nUsage of qel-host:\n"), std::string::npos) << run.err;
  }
  EXPECT_NE(runHost({"-bogus"}, {.home = home.path()}).err.find("flag provided but not defined: -bogus"),
            std::string::npos);
}

// A host started in <home>/app against the relay, left running until the test ends.
struct Session {
  explicit Session(TempHome& home, std::vector<std::string> extra = {}, HostOptions options = {}) {
    home.makeDir("app");
    std::vector<std::string> args{"-relay", relay.baseUrl()};
    args.insert(args.end(), extra.begin(), extra.end());
    options.home = home.path();
    options.cwd = home.path("app");
    host = std::make_unique<HostProcess>(args, options);
  }
  LoopbackRelay relay;
  std::unique_ptr<HostProcess> host;
};

TEST(Startup, SessionNamesFollowTheNameAndNewOptions) {
  struct Case {
    std::vector<std::string> saved;  // sessions saved before the start
    std::vector<std::string> args;
    std::string name;  // the registered session name
  } cases[] = {
      {{}, {}, "app-default"},
      {{}, {"work"}, "app-work"},
      {{"work"}, {"work"}, "work"},
      {{}, {"app-other"}, "app-other"},
      {{}, {"-new"}, "app-2"},
      {{"app-2", "app-3"}, {"-new"}, "app-4"},
      {{"app-x"}, {"-new", "-name", "x"}, "app-x"},
      {{"x"}, {"x", "-new"}, "x"},  // -new after the name is a second, ignored argument
  };
  for (const Case& c : cases) {
    TempHome home;
    for (const std::string& s : c.saved)
      home.write(".qel-host/sessions/" + s + ".json", R"({"relay":"http://gone","code":"OLD","host_token":"t"})", 0600);
    Session session(home, c.args);
    std::optional<RelayCall> reg = session.relay.waitForCall(
        [](const RelayCall& call) { return call.route == "/v1/host/register"; }, 15s);
    ASSERT_TRUE(reg.has_value()) << session.host->stdoutText();
    EXPECT_NE(reg->body.find("\"name\":\"" + c.name + "\""), std::string::npos) << reg->body;
    ASSERT_TRUE(session.host->waitForStdout("Connected to", 10s));
    EXPECT_NE(home.read(".qel-host/sessions/" + c.name + ".json").value_or("").find("\"code\":\"K1\""),
              std::string::npos)
        << c.name;
  }
}

TEST(Startup, NewWithANameDeletesThatSavedSessionFirst) {
  TempHome home;
  LoopbackRelay relay;
  relay.addSession("OLD", "tok-old");
  home.write(".qel-host/sessions/app-x.json",
             R"({"relay":")" + relay.baseUrl() + R"(","code":"OLD","host_token":"tok-old","dir":"/p"})", 0600);
  home.makeDir("app");
  HostProcess host({"-relay", relay.baseUrl(), "-new", "-name", "x"}, {.home = home.path(), .cwd = home.path("app")});
  ASSERT_TRUE(host.waitForStdout("Connected to", 10s)) << host.stdoutText();
  EXPECT_FALSE(relay.waitForCalls("/v1/host/resume", 1, 0ms));
  EXPECT_EQ(home.read(".qel-host/sessions/app-x.json").value_or("").find("OLD"), std::string::npos);
}

TEST(Startup, OldSingleSessionFileMovesToTheFolderDefault) {
  TempHome home;
  home.write(".qel-host/session.json", R"({"relay":"http://old","code":"C","host_token":"t"})", 0600);
  home.makeDir("app");
  HostRun run = runHost({"-list"}, {.home = home.path(), .cwd = home.path("app")});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(home.exists(".qel-host/session.json"));
  EXPECT_TRUE(home.exists(".qel-host/sessions/app-default.json"));
  EXPECT_NE(run.out.find("code C  http://old"), std::string::npos) << run.out;
}

TEST(Startup, RelayWithTrailingSlashesIsUsedWithoutThem) {
  TempHome home;
  LoopbackRelay relay;
  Session session(home, {"-relay", relay.baseUrl() + "///"});
  EXPECT_TRUE(relay.waitForCalls("/v1/host/next", 1, 15s)) << session.host->stdoutText();
  EXPECT_TRUE(relay.waitForCall([](const RelayCall& c) { return c.path == "/ack/qel/v1/host/next"; }, 0ms));
}

TEST(Startup, NoUpdateAndModeFallBackQuietly) {
  TempHome home;
  Session session(home, {"-mode", "bogus", "-no-update"});
  ASSERT_TRUE(session.host->waitForStdout("Connected to", 10s));
  EXPECT_EQ(session.host->stderrText(), "");
}

TEST(DebugTrace, AnyValueOfTheVariableTurnsItOnAndRunsAppend) {
  TempHome home;
  LoopbackRelay relay;
  for (int run = 1; run <= 2; ++run) {
    home.makeDir("app");
    HostProcess host({"-relay", relay.baseUrl()}, {.home = home.path(), .cwd = home.path("app"), .env = {{"QEL_DEBUG", "0"}}});
    std::string log = home.path(".qel-host/logs/debug-app-default.log");
    ASSERT_TRUE(host.waitForStdout("debug log: " + log + "\n", 10s)) << host.stdoutText();
    ASSERT_TRUE(host.waitForStdout("Connected to", 10s));
    relay.enqueue(LoopbackRelay::requestJson(concat({"r", std::to_string(run)}), "ping"));
    ASSERT_TRUE(relay.waitForReply(concat({"r", std::to_string(run)}), 10s));
    host.closeStdin();
    EXPECT_EQ(host.waitExit(10s), 0);
  }
  EXPECT_EQ(home.mode(".qel-host/logs"), 0700u);
  EXPECT_EQ(home.mode(".qel-host/logs/debug-app-default.log"), 0600u);
  std::string trace = home.read(".qel-host/logs/debug-app-default.log").value_or("");
  size_t first = trace.find("---- qel-host dev started (");
  ASSERT_NE(first, std::string::npos) << trace;
  EXPECT_NE(trace.find("---- qel-host dev started (", first + 1), std::string::npos) << trace;
  EXPECT_NE(trace.find(" connected: relay=" + relay.baseUrl() + " owner=\"\" web="), std::string::npos) << trace;
  EXPECT_NE(trace.find(" poll -> 200 OK\n"), std::string::npos);
  EXPECT_NE(trace.find(" request r1 op=ping args=[]\n"), std::string::npos);
  EXPECT_EQ(trace.find("poll -> 204"), std::string::npos);
  // Each line: "15:04:05.000 message".
  EXPECT_TRUE(trace.size() > 13 && trace[2] == ':' && trace[5] == ':' && trace[8] == '.' && trace[12] == ' ');
}

TEST(DebugTrace, OffWithoutTheOptionAndSilentWhenItCannotOpen) {
  TempHome home;
  Session plain(home);
  ASSERT_TRUE(plain.host->waitForStdout("Connected to", 10s));
  EXPECT_FALSE(home.exists(".qel-host/logs"));

  TempHome locked;
  locked.makeDir(".qel-host", 0700);
  locked.write(".qel-host/logs", "not a folder");
  Session traced(locked, {"-debug"});
  ASSERT_TRUE(traced.host->waitForStdout("Connected to", 10s));
  EXPECT_EQ(traced.host->stdoutText().find("debug log:"), std::string::npos);
}

// The console address may carry a one-time sign-in secret: the terminal shows
// it, and no file gets it: not the trace, not the saved session, not a log
// that standard output was sent to.
TEST(ConsoleLink, ShownOnTheTerminalAndWrittenToNoFile) {
  TempHome home;
  LoopbackRelay relay;
  ASSERT_TRUE(home.makeDir("app"));
  const std::string link = relay.baseUrl() + "/s/K1";
  {
    HostProcess host({"-relay", relay.baseUrl(), "-debug"},
                     {.home = home.path(), .cwd = home.path("app"), .pty = true, .columns = 200});
    ASSERT_TRUE(host.waitForStdout("web console: " + link, 10s)) << host.stdoutText();
    host.closeStdin();
    host.sendSignal(SIGTERM);  // detaches: the session is kept
    EXPECT_TRUE(host.waitExit(10s).has_value());
  }
  {
    // Standard output sent to a file, as the machine's agent does with the sessions it starts.
    HostProcess host({"-c", "exec \"$0\" \"$@\" > out.log", QEL_HOST_BINARY, "-relay", relay.baseUrl(), "-debug"},
                     {.home = home.path(), .cwd = home.path("app"), .binary = "/bin/sh"});
    relay.enqueue(LoopbackRelay::requestJson("r1", "ping"));
    ASSERT_TRUE(relay.waitForReply("r1", 10s));  // connected and announced by then
    std::string out = home.read("app/out.log").value_or("");
    EXPECT_NE(out.find("Connected to " + relay.baseUrl()), std::string::npos) << out;
    EXPECT_NE(out.find("web console: shown on a terminal only\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("/s/K1"), std::string::npos) << out;
  }
  // The second start resumed, and the relay's answer carried the link again.
  EXPECT_TRUE(relay.waitForCall([](const RelayCall& c) { return c.route == "/v1/host/resume"; }, 0ms));
  std::string trace = home.read(".qel-host/logs/debug-app-default.log").value_or("");
  EXPECT_NE(trace.find(" web=[redacted] resumed=false\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find(" web=[redacted] resumed=true\n"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("/s/K1"), std::string::npos) << trace;
  EXPECT_EQ(home.read(".qel-host/sessions/app-default.json").value_or("/s/K1").find("/s/K1"), std::string::npos);
}

}  // namespace
}  // namespace qel::testing
