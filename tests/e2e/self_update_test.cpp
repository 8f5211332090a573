// The self-update as a user meets it: a 1.9.0 copy of the program in a folder of
// its own finds 1.10.0 on the relay, puts it in its place and restarts in it.
// The published asset is a script that records the arguments and environment
// it was started with.
#include <gtest/gtest.h>

#include <algorithm>

#include "host_process.h"
#include "loopback_relay.h"
#include "proto/sha256.h"
#include "support/release.h"
#include "sys/files.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRecorder =
    "#!/bin/sh\n"
    "printf '%s\\0' \"$@\" > \"$HOME/argv\"\n"
    "cat /proc/$$/environ > \"$HOME/env\"\n";

std::string manifest(const std::string& version, const std::string& digest) {
  return R"({"version":")" + version + R"(","sha256":{")" + assetName(platformTag()) + R"(":")" + digest + R"("}})";
}

std::vector<std::string> splitNul(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> program = readFile(QEL_HOST_190_BINARY);
    ASSERT_TRUE(program.ok());
    original = *program;
    ASSERT_TRUE(home.write("bin/qel-host", original, 0755));
    options = {.home = home.path(), .env = {{"QEL_NO_UPDATE", std::nullopt}, {"QEL_NOTE", "two\nlines"}},
               .binary = home.path("bin/qel-host")};
  }

  static std::vector<std::string> args(const LoopbackRelay& relay) {
    return {"-relay", relay.baseUrl(), "-headless", "-name", "a b"};
  }

  // The host goes on with its start-up after a skipped or failed update.
  void expectGoesOn(HostProcess& host, const LoopbackRelay& relay) {
    EXPECT_TRUE(relay.waitForCalls("/v1/host/register", 1, 10s)) << host.stdoutText();
    EXPECT_EQ(*listDir(home.path("bin")), std::vector<std::string>{"qel-host"});
  }

  TempHome home;
  LoopbackRelay relay;
  std::string original;
  HostOptions options;
};

TEST_F(SelfUpdate, ANewerReleaseIsInstalledAndRestartedWithTheSameArgumentsAndEnvironment) {
  relay.setVersionJson(manifest("1.10.0", sha256Hex(kRecorder)));
  relay.setAsset(assetName(platformTag()), kRecorder);
  HostRun run = runHost(args(relay), options);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "Updating qel-host 1.9.0 → 1.10.0 …\nUpdated; restarting.\n");
  EXPECT_EQ(*home.read("bin/qel-host"), kRecorder);
  EXPECT_EQ(*listDir(home.path("bin")), std::vector<std::string>{"qel-host"});

  EXPECT_EQ(splitNul(*home.read("argv")), args(relay));
  std::vector<std::string> env = splitNul(*home.read("env"));
  std::vector<std::string> want = hostEnvironment(options);
  want.push_back("QEL_UPDATED=1");  // the one-update-per-start marker
  std::sort(env.begin(), env.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(env, want);
}

TEST_F(SelfUpdate, ASkippedOrFailedUpdateLeavesTheProgramAsItWas) {
  struct Case {
    std::string name;
    std::string manifest;
    bool asset;
    std::map<std::string, std::optional<std::string>> env;
    std::string out;  // what is printed before the session's own lines
    int downloads;
  };
  std::string upper = sha256Hex(kRecorder);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::vector<Case> cases = {
      {"same version", manifest("1.9.0", sha256Hex(kRecorder)), true, {}, "", 0},
      {"a pre-release of the same version", manifest("1.9.0-rc1", sha256Hex(kRecorder)), true, {}, "", 0},
      {"QEL_NO_UPDATE=0 still skips", manifest("1.10.0", sha256Hex(kRecorder)), true, {{"QEL_NO_UPDATE", "0"}}, "", 0},
      {"upper-case digest", manifest("1.10.0", upper), true, {},
       "Updating qel-host 1.9.0 → 1.10.0 …\nThe update could not be verified and was skipped.\n", 1},
      {"asset missing (404)", manifest("1.10.0", sha256Hex(kRecorder)), false, {},
       "Updating qel-host 1.9.0 → 1.10.0 …\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRelay relay;
    relay.setVersionJson(c.manifest);
    if (c.asset) relay.setAsset(assetName(platformTag()), kRecorder);
    HostOptions o = options;
    for (const auto& [name, value] : c.env) o.env[name] = value;
    HostProcess host(args(relay), o);
    expectGoesOn(host, relay);
    EXPECT_TRUE(host.stdoutText().starts_with(c.out)) << host.stdoutText();
    EXPECT_EQ(host.stdoutText().find("Updat", c.out.size()), std::string::npos) << host.stdoutText();
    EXPECT_EQ(*home.read("bin/qel-host"), original);
    auto calls = relay.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const RelayCall& call) { return call.route.starts_with("/dl/"); }),
              c.downloads);
  }
}

// An asset built with another version than its manifest names: it installs
// once, and the restarted program does not update again, nor do its children
// see the marker of the restart.
TEST_F(SelfUpdate, OneUpdatePerStart) {
  relay.setVersionJson(manifest("1.10.0", sha256Hex(original)));
  relay.setAsset(assetName(platformTag()), original);
  HostProcess host(args(relay), options);
  expectGoesOn(host, relay);
  EXPECT_TRUE(relay.waitForCalls("/v1/host/next", 1, 10s));
  EXPECT_TRUE(host.stdoutText().starts_with("Updating qel-host 1.9.0 → 1.10.0 …\nUpdated; restarting.\n"));
  EXPECT_EQ(host.stdoutText().find("Updat", 1), host.stdoutText().find("Updated; restarting."));
  relay.enqueue(LoopbackRelay::requestJson("r1", "bash", {}, "echo \"marker=[$QEL_UPDATED]\""));
  std::optional<std::string> reply = relay.waitForReply("r1", 10s);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("marker=[]"), std::string::npos) << *reply;
  auto calls = relay.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const RelayCall& c) { return c.route == "/version.json"; }), 1);
}

}  // namespace
}  // namespace qel::testing
