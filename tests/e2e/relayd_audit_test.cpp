// The relay's audit trail as an operator meets it: the real qel-relayd serves a
// real qel-host and the real qel, and `qel-relayd -audit CODE` reads who did
// what from the same -data folder while that relay keeps running.
#include <gtest/gtest.h>

#include "agent_flow.h"
#include "host_process.h"
#include "sys/text.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

HostRun audit(const TempHome& home, std::vector<std::string> args) {
  return runHost(std::move(args), HostOptions{.home = home.path(), .binary = QEL_RELAYD_BINARY}, 30s);
}

TEST(RelaydAudit, TheOperatorReadsRegisterJoinResumeAndCloseBesideTheRunningRelay) {
  TempHome home;
  AgentFlow flow(home);
  ASSERT_TRUE(flow.start());  // the host registers, `qel join` joins
  std::string code = flow.code();

  // The host detaches and comes back: a resume. Then the user ends the session.
  flow.host().closeStdin();
  ASSERT_EQ(flow.host().waitExit(10s), 0);
  ASSERT_TRUE(flow.startHost());
  flow.host().writeStdin("/end\n");
  ASSERT_EQ(flow.host().waitExit(10s), 0) << flow.host().stdoutText();

  HostRun run = audit(home, {"-audit", toLower(code), "-data", home.path("relay")});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::vector<std::string> lines = split(trimSpace(run.out), "\n");
  ASSERT_EQ(lines.size(), 4u) << run.out;
  const std::string expected[][2] = {{"  register  ", "  device "},
                                     {"  join  ", "  agent "},
                                     {"  resume  ", "  device "},
                                     {"  close  ", "  by the host"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(lines[i].size() > 20 && lines[i][10] == 'T' && lines[i][19] == 'Z') << "a UTC time first";
    EXPECT_NE(lines[i].find(expected[i][0]), std::string::npos);
    EXPECT_NE(lines[i].find("  127.0.0.1  "), std::string::npos) << "the caller's address";
    EXPECT_NE(lines[i].find(expected[i][1]), std::string::npos);
  }
  std::string config = home.read("agent/.qel/config").value_or("");
  std::string token = config.substr(config.find("token=") + 6, 67);
  EXPECT_EQ(run.out.find(token), std::string::npos) << "no token in the trail";
}

TEST(RelaydAudit, AnUnknownCodeOrAMissingStateFolderExitsOneAndSaysWhy) {
  TempHome home;
  AgentFlow flow(home);
  ASSERT_TRUE(flow.startRelay());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-audit", "ZZZZZZZZZZ", "-data", home.path("relay")}, "no session with the pairing code ZZZZZZZZZZ"},
      {{"-audit", "not-a-code\x1b[2J", "-data", home.path("relay")},
       "no session with the pairing code not-a-code\\x1b[2J"},
      {{"-audit", "ZZZZZZZZZZ", "-data", home.path("nowhere")}, "no relay state at"},
  };
  for (const Case& c : cases) {
    HostRun run = audit(home, c.args);
    EXPECT_EQ(run.exitCode, 1) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("qel-relayd: " + c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(home.read("nowhere/relay.db")) << "reading creates no state";
}

}  // namespace
}  // namespace qel::testing
