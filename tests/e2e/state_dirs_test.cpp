// The state folder ~/.qel-host as another local user could leave it: made
// before the user's first run in a home others may write to, or loosened
// later. The host refuses such folders before it reads or writes anything in
// them, and never writes its files through a name known in advance.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "host_process.h"
#include "loopback_relay.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uid_t kOtherUser = 65534;  // nobody

// Tests run as root here, so chown hands a folder to another user; as anyone
// else a test that needs that is skipped.
bool canGiveAway() { return ::geteuid() == 0; }

TEST(StateDirs, AFolderAnotherUserOwnsOrMayWriteIsRefusedBeforeAnythingIsRead) {
  struct Case {
    std::string folder;  // under HOME
    mode_t mode;
    bool foreign;        // owned by another user
    std::string why;     // in the message
  };
  const Case cases[] = {
      {".qel-host", 0777, false, "is writable by other users"},
      {".qel-host", 0770, false, "is writable by other users"},
      {".qel-host", 0702, false, "is writable by other users"},
      {".qel-host", 0700, true, "belongs to another user (uid 65534)"},
      {".qel-host/sessions", 0777, false, "is writable by other users"},
      {".qel-host/sessions", 0700, true, "belongs to another user (uid 65534)"},
      {".qel-host/logs", 0775, false, "is writable by other users"},
      {".qel-host/app", 0757, false, "is writable by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " " + std::to_string(c.mode) + (c.foreign ? " foreign" : ""));
    if (c.foreign && !canGiveAway()) continue;
    TempHome home;
    LoopbackRelay relay;
    home.makeDir("work");
    // A planted session of the other user's, which the host must not resume.
    home.write(".qel-host/sessions/work-default.json",
               json{{"relay", relay.baseUrl()}, {"code", "PLANTED"}, {"host_token", "tok-planted"},
                    {"dir", home.path("work")}}
                   .dump(),
               0600);
    home.makeDir(c.folder, c.mode);
    ASSERT_EQ(::chmod(home.path(c.folder).c_str(), c.mode), 0);  // past the umask
    if (c.foreign) {
      ASSERT_EQ(::chown(home.path(c.folder).c_str(), kOtherUser, kOtherUser), 0);
    }

    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"-list"}, {"-daemon", "-key", "k"}, {"-app", "-key", "k"}}) {
      std::vector<std::string> args{"-relay", relay.baseUrl(), "-headless"};
      args.insert(args.end(), extra.begin(), extra.end());
      HostRun run = runHost(args, {.home = home.path(), .cwd = home.path("work")}, 20s);
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      EXPECT_EQ(run.out, "[qel-host] " + home.path(c.folder) + " " + c.why +
                             (c.foreign ? ", so it is not safe for private files; remove it and start again\n"
                                        : ", so it is not safe for private files; make it yours alone with: "
                                          "chmod go-w " +
                                              home.path(c.folder) + "\n"))
          << (extra.empty() ? "" : extra[0]);
    }
    EXPECT_TRUE(relay.calls().empty());
    EXPECT_FALSE(home.exists(".qel-host/app/engine.json"));
    EXPECT_FALSE(home.exists(".qel-host/device.key"));
  }
}

// The attack in full: the other user made ~/.qel-host before the user's first
// run and planted a link where an engine used to write its file first.
TEST(StateDirs, AnEngineWritesNoTokenThroughAPlantedLink) {
  if (!canGiveAway()) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempHome home;
  LoopbackRelay relay;
  home.makeDir("work");
  home.makeDir("outside", 0777);
  ASSERT_TRUE(home.makeDir(".qel-host/app", 0777));
  ASSERT_EQ(::chmod(home.path(".qel-host").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(home.path(".qel-host/app").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(home.path("outside/stolen").c_str(), home.path(".qel-host/app/engine.json.tmp").c_str()), 0);
  for (const char* folder : {".qel-host", ".qel-host/app"})
    ASSERT_EQ(::lchown(home.path(folder).c_str(), kOtherUser, kOtherUser), 0);

  HostRun run = runHost({"-relay", relay.baseUrl(), "-app", "-key", "k"}, {.home = home.path(), .cwd = home.path("work")},
                        20s);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find(home.path(".qel-host") + " belongs to another user"), std::string::npos) << run.out;
  EXPECT_FALSE(home.exists("outside/stolen"));
  EXPECT_FALSE(home.exists(".qel-host/app/engine.sock"));
}

// Private folders of the user's own, 0700 as made or 0755 as many tools make
// them, serve as before; a link at any name the host once used for its
// temporary files is left alone and written through never.
TEST(StateDirs, OwnFoldersServeAndLinksAtOldTemporaryNamesAreNeverFollowed) {
  TempHome home;
  LoopbackRelay relay;
  home.makeDir("work");
  home.makeDir("outside");
  home.makeDir(".qel-host/sessions", 0755);
  home.makeDir(".qel-host/app", 0700);
  ASSERT_EQ(::chmod(home.path(".qel-host").c_str(), 0755), 0);
  for (const char* name : {".qel-host/app/engine.json.tmp", ".qel-host/sessions/_daemon.json.tmp", ".qel-host/key.tmp"})
    ASSERT_EQ(::symlink(home.path("outside/stolen").c_str(), home.path(name).c_str()), 0);

  HostProcess engine({"-relay", relay.baseUrl(), "-app", "-key", "k"},
                     {.home = home.path(), .cwd = home.path("work")});
  ASSERT_TRUE(engine.waitForStdout("is online: control", 10s)) << engine.stdoutText();
  std::optional<std::string> file = home.read(".qel-host/app/engine.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(json::parse(*file)["pid"], engine.pid());
  EXPECT_TRUE(home.exists(".qel-host/sessions/_daemon.json"));
  EXPECT_FALSE(home.exists("outside/stolen"));
  EXPECT_EQ(home.mode(".qel-host/app/engine.json"), 0600u);
  std::string engineToken;
  for (const RelaySession& s : relay.sessions())
    if (s.name == "_daemon") engineToken = s.token;
  ASSERT_FALSE(engineToken.empty());

  // A terminal session saves its key and session beside them just the same.
  HostProcess host({"-relay", relay.baseUrl(), "-headless", "-key", "acct"}, {.home = home.path(), .cwd = home.path("work")});
  // Polling: registered, with the key and the session saved.
  ASSERT_TRUE(relay.waitForCall(
      [&](const RelayCall& c) { return c.route == "/v1/host/next" && c.token() != engineToken; }, 10s))
      << host.stdoutText();
  EXPECT_EQ(home.read(".qel-host/key"), "acct\n");
  EXPECT_TRUE(home.exists(".qel-host/sessions/work-default.json"));
  EXPECT_FALSE(home.exists("outside/stolen"));
}

}  // namespace
}  // namespace qel::testing
