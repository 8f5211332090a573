// The first run as a new user meets it: scripts/demo (what ./dev demo runs once
// it has built) with the built programs, on a pseudo-terminal, and the agent's
// two lines pasted into a shell exactly as printed.
#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "host_process.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

std::string binDir() {
  std::string host = QEL_HOST_BINARY;
  return host.substr(0, host.rfind('/'));
}

// The two lines the demo prints for the agent, joined into one command.
std::string agentCommand(const std::string& screen) {
  size_t join = screen.find("  cd ");
  size_t end = screen.find("\r\n", join);
  size_t next = screen.find("  qel bash", end);
  if (join == std::string::npos || end == std::string::npos || next == std::string::npos) return "";
  return screen.substr(join + 2, end - join - 2) + " && qel bash 'ls'";
}

bool hasDemoFolder(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  bool found = false;
  while (dirent* e = d ? readdir(d) : nullptr) found = found || std::string(e->d_name).rfind("qel-demo.", 0) == 0;
  if (d) closedir(d);
  return found;
}

TEST(Demo, ShowsTheAgentsLinesFirstAndSaysTheTruthOnTheWayOut) {
  TempHome home;
  ASSERT_TRUE(home.write("lent/marker.txt", "x\n"));
  HostProcess demo({binDir(), home.path("lent")},
                   {.home = home.path(), .env = {{"TMPDIR", home.path()}},
                    .binary = QEL_SOURCE_DIR "/scripts/demo", .pty = true, .columns = 200});
  ASSERT_TRUE(demo.waitForStdout("Waiting for the agent", 30s)) << demo.stdoutText();

  // Printed before qel-host draws: above its session box and its live area.
  std::string screen = demo.stdoutText();
  size_t agentLines = screen.find("act as the agent");
  size_t box = screen.find("resumed session");
  ASSERT_NE(agentLines, std::string::npos) << screen;
  ASSERT_NE(box, std::string::npos) << screen;
  EXPECT_LT(agentLines, box) << screen;
  EXPECT_NE(screen.find("ctrl+D on an empty line or /end"), std::string::npos) << screen;
  // The console link comes with the agent's lines: the resumed session's fresh one.
  ASSERT_TRUE(demo.waitForStdout("/console/#login=ql_", 10s)) << demo.stdoutText();
  EXPECT_NE(demo.stdoutText().find("open the web console link"), std::string::npos);

  std::string command = agentCommand(screen);
  ASSERT_FALSE(command.empty()) << screen;
  HostRun agent = runHost({"-c", command}, {.home = home.path(), .binary = "/bin/bash"}, 60s);
  EXPECT_EQ(agent.exitCode, 0) << agent.out << agent.err;
  EXPECT_NE(agent.out.find("[JOINED]"), std::string::npos) << agent.out;
  EXPECT_NE(agent.out.find("marker.txt"), std::string::npos) << agent.out;

  ASSERT_TRUE(demo.writeStdin("\x04"));  // ctrl+D on the empty line
  EXPECT_EQ(demo.waitExit(30s), 0) << demo.stdoutText();
  EXPECT_NE(demo.stdoutText().find("this session cannot be resumed"), std::string::npos) << demo.stdoutText();
  EXPECT_FALSE(hasDemoFolder(home.path()));
}

}  // namespace
}  // namespace qel::testing
