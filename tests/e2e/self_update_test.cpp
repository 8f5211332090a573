// The self-update as a user meets it: a 1.9.0 copy of the program in a folder of
// its own finds 1.10.0 on the relay, puts it in its place and restarts in it.
// The published asset is a script that records the arguments and environment
// it was started with.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

  template <typename Relay>
  static std::vector<std::string> args(const Relay& relay) {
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
    // The relay may see the registration before the test has read what came before it.
    if (!c.out.empty()) {
      EXPECT_TRUE(host.waitForStdout(c.out, 10s)) << host.stdoutText();
    }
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

// A relay whose manifest or download never ends: an empty manifest is sent
// without end; the download is, or with `stall` stops after its first MiB and
// holds the connection until the relay goes away. Registration is refused,
// so a host ends once its update is over. Counts the bytes it sent.
class EndlessRelay {
 public:
  EndlessRelay(std::string manifest, bool stall) : manifest_(std::move(manifest)), stall_(stall) {
    server_.Get("/ack/qel/healthz",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server_.Get("/ack/qel/version.json", [this](const httplib::Request&, httplib::Response& res) {
      if (!manifest_.empty()) return res.set_content(manifest_, "application/json");
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        return send(sink, false);
      });
    });
    server_.Get("/ack/qel/dl/.*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        return send(sink, stall_);
      });
    });
    server_.Post("/ack/qel/v1/host/register", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content("test relay", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EndlessRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/ack/qel"; }
  size_t sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Whether at least `bytes` went out within `timeout`.
  bool waitSent(size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return sent_ >= bytes; });
  }

 private:
  bool send(httplib::DataSink& sink, bool stall) {
    static const std::string chunk(64 << 10, '\x7f');
    std::unique_lock lock(mu_);
    if (stall && sent_ >= (1u << 20)) {
      changed_.wait_for(lock, 60s, [&] { return stopping_; });
      return false;
    }
    if (stopping_) return false;
    lock.unlock();
    if (!sink.write(chunk.data(), chunk.size())) return false;
    lock.lock();
    sent_ += chunk.size();
    changed_.notify_all();
    return true;
  }

  std::string manifest_;
  bool stall_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  size_t sent_ = 0;
  bool stopping_ = false;
};

// An endless manifest is read no further than 1 MiB, in the update and in
// -check, which then goes on without a version line.
TEST_F(SelfUpdate, AnEndlessManifestIsCutOff) {
  {
    EndlessRelay relay("", false);
    HostRun run = runHost(args(relay), options);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "[qel-host] the relay refused a new session: test relay\n");
    EXPECT_LT(relay.sent(), size_t{32} << 20);
  }
  EndlessRelay relay("", false);
  HostRun run = runHost({"-relay", relay.baseUrl(), "-check"}, options);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out.find("latest qel-host version"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("relay reachable (HTTP 200"), std::string::npos) << run.out;
  EXPECT_LT(relay.sent(), size_t{32} << 20);
}

// An endless download stops at 256 MiB and leaves nothing beside the program.
TEST_F(SelfUpdate, AnEndlessDownloadStopsAtItsLimitAndLeavesNothing) {
  EndlessRelay relay(manifest("1.10.0", sha256Hex(kRecorder)), false);
  HostRun run = runHost(args(relay), options, 120s);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.out,
            "Updating qel-host 1.9.0 → 1.10.0 …\nThe update could not be verified and was skipped.\n"
            "[qel-host] the relay refused a new session: test relay\n");
  EXPECT_EQ(*listDir(home.path("bin")), std::vector<std::string>{"qel-host"});
  EXPECT_EQ(*home.read("bin/qel-host"), original);
  EXPECT_GE(relay.sent(), size_t{256} << 20);
  EXPECT_LT(relay.sent(), size_t{288} << 20);
}

// Ended by ctrl+c, a terminate or a hang-up during the download, the program
// takes its partial file with it; killed outright, it leaves one, which the
// next start removes.
TEST_F(SelfUpdate, APartialDownloadGoesWithTheProcessOrAtTheNextStart) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    EndlessRelay relay(manifest("1.10.0", sha256Hex(kRecorder)), true);
    HostProcess host(args(relay), options);
    ASSERT_TRUE(relay.waitSent(1 << 20, 10s));
    ASSERT_TRUE(host.waitForStdout("Updating qel-host", 10s));
    EXPECT_EQ(listDir(home.path("bin"))->size(), 2u);
    ASSERT_TRUE(host.sendSignal(sig));
    EXPECT_EQ(host.waitExit(10s), -sig) << host.stdoutText();
    if (sig != SIGKILL) {
      EXPECT_EQ(*listDir(home.path("bin")), std::vector<std::string>{"qel-host"});
      continue;
    }
    EXPECT_EQ(listDir(home.path("bin"))->size(), 2u);
    EndlessRelay current(manifest("1.9.0", sha256Hex(kRecorder)), false);
    HostRun run = runHost(args(current), options);
    EXPECT_EQ(run.out, "[qel-host] the relay refused a new session: test relay\n");
    EXPECT_EQ(*listDir(home.path("bin")), std::vector<std::string>{"qel-host"});
    EXPECT_EQ(*home.read("bin/qel-host"), original);
  }
}

}  // namespace
}  // namespace qel::testing
