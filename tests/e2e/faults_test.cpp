// The core under faults a user can meet: protected files, named pipes, endless
// files, NUL bytes, an agent's goodbye racing the relay, no threads left, and
// limits too large for the clock. The real qel-host against the loopback relay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_process.h"
#include "loopback_relay.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string block(const std::string& oldText, const std::string& newText) {
  return "<<<<<<< OLD\n" + oldText + "\n=======\n" + newText + "\n>>>>>>> NEW\n";
}

// An attribute of the file, nullopt when it has none of that name.
std::optional<std::string> attribute(const std::string& path, const char* name) {
  char buf[4096];
  ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// An access ACL as the kernel stores it: owner rw, user `extra` rw, group r,
// mask rw, others r.
std::string aclGranting(uint32_t extra) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {{0x01, 6, UINT32_MAX}, {0x02, 6, extra}, {0x04, 4, UINT32_MAX},
                           {0x10, 6, UINT32_MAX}, {0x20, 4, UINT32_MAX}};
  uint32_t version = 2;
  std::string bytes(reinterpret_cast<const char*>(&version), sizeof version);
  for (const Entry& e : entries) bytes.append(reinterpret_cast<const char*>(&e), sizeof e);
  return bytes;
}

int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Sets the soft limit of processes and threads of `pid`, run by `uid`, to
// `soft`, or back to the hard limit for nullopt. Done by a child that becomes
// that user: another user's limits need a capability containers often lack.
bool setThreadLimit(pid_t pid, uid_t uid, std::optional<rlim_t> soft) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) _exit(1);
    struct rlimit now{};
    if (::prlimit(pid, RLIMIT_NPROC, nullptr, &now) != 0) _exit(2);
    now.rlim_cur = soft.value_or(now.rlim_max);
    _exit(::prlimit(pid, RLIMIT_NPROC, &now, nullptr) == 0 ? 0 : 3);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.listening());
    ASSERT_TRUE(home_.makeDir("work"));
    work_ = home_.path("work");
  }

  // Starts the host; `asUser` runs it as an ordinary user, not root: a user
  // id of its own (so that no other test's processes count against its
  // limits) that owns the temporary home. When the tests are not run as root
  // they already are such a user.
  void startHost(bool asUser = false) {
    HostOptions options{.home = home_.path(), .cwd = work_};
    std::vector<std::string> args{"-relay", relay_.baseUrl(), "-mode", "full"};
    if (asUser && ::geteuid() == 0) {
      uid_ = 100000 + static_cast<uid_t>(::getpid());
      for (const auto& e : fs::recursive_directory_iterator(home_.path()))
        ASSERT_EQ(::lchown(e.path().c_str(), uid_, uid_), 0) << e.path();
      ASSERT_EQ(::chown(home_.path().c_str(), uid_, uid_), 0);
      std::string id = std::to_string(uid_);
      args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", options.binary});
      options.binary = "/usr/bin/setpriv";
    }
    host_ = std::make_unique<HostProcess>(args, options);
    ASSERT_TRUE(host_->waitForStdout("Connected to", 20s)) << host_->stdoutText() << host_->stderrText();
  }

  // Sends one request and returns its reply, which must be valid JSON.
  json run(const std::string& op, std::vector<std::string> args = {}, const std::string& stdinText = "",
           int64_t timeout = 0) {
    if (!host_) startHost();
    std::string id = "r" + std::to_string(++requests_);
    relay_.enqueue(LoopbackRelay::requestJson(id, op, std::move(args), stdinText, timeout));
    std::optional<std::string> reply = relay_.waitForReply(id, 60s);
    EXPECT_TRUE(reply.has_value()) << op << "\n" << host_->stdoutText();
    if (!reply) return json::object();
    json parsed = json::parse(*reply, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply->substr(0, 200);
    return parsed.is_discarded() ? json::object() : parsed;
  }

  static std::string out(const json& r) { return r.value("output", std::string("<none>")); }
  static int code(const json& r) { return r.value("exit_code", 0); }
  std::string w(const std::string& rel) { return work_ + "/" + rel; }
  std::vector<std::string> names() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(work_)) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  LoopbackRelay relay_;
  TempHome home_;
  std::string work_;
  std::unique_ptr<HostProcess> host_;
  uid_t uid_ = ::geteuid();
  int requests_ = 0;
};

// A file the user protected with chmod a-w is not replaced behind their back:
// the agent gets the error the user's own shell would give. A file that may be
// written keeps its extended attributes and ACL through a replace.
TEST_F(Faults, ReadOnlyFilesStayProtectedAndAttributesSurviveAReplace) {
  ASSERT_TRUE(home_.write("work/ro.txt", "keep\n", 0444));
  ASSERT_TRUE(home_.write("work/attr.txt", "v1\n", 0644));
  const std::string acl = aclGranting(4242);
  bool attributes = ::setxattr(w("attr.txt").c_str(), "user.origin", "notes", 5, 0) == 0 &&
                    ::setxattr(w("attr.txt").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
  startHost(/*asUser=*/true);

  json r = run("write", {"ro.txt"}, "overwritten\n");
  EXPECT_EQ(out(r), "open " + w("ro.txt") + ": permission denied");
  EXPECT_EQ(code(r), 1);
  json e = run("edit", {"ro.txt"}, block("keep", "changed"));
  EXPECT_EQ(out(e), "open " + w("ro.txt") + ": permission denied");
  EXPECT_EQ(code(e), 1);
  EXPECT_EQ(home_.read("work/ro.txt"), "keep\n");
  EXPECT_EQ(home_.mode("work/ro.txt"), 0444u);

  EXPECT_EQ(code(run("edit", {"attr.txt"}, block("v1", "v2"))), 0);
  EXPECT_EQ(home_.read("work/attr.txt"), "v2\n");
  if (attributes) {
    EXPECT_EQ(attribute(w("attr.txt"), "user.origin"), "notes");
    EXPECT_EQ(attribute(w("attr.txt"), "system.posix_acl_access"), acl);
  }
  struct stat st;
  ASSERT_EQ(::stat(w("attr.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(names(), (std::vector<std::string>{"attr.txt", "ro.txt"}));
}

TEST_F(Faults, WritingToANamedPipeWithoutAReaderFailsAtOnce) {
  ASSERT_EQ(::mkfifo(w("pipe").c_str(), 0644), 0);
  json r = run("write", {"pipe"}, "hello\n");
  EXPECT_EQ(out(r), "open " + w("pipe") + ": no such device or address");
  EXPECT_EQ(code(r), 1);
  EXPECT_EQ(out(run("ping")), "pong");
}

// Devices and pipes may never end: the read stops after the lines asked for,
// or at the reply's bound, and says the total is unknown.
TEST_F(Faults, ReadingSomethingEndlessStopsAndSaysTheTotalIsUnknown) {
  ASSERT_EQ(::mkfifo(w("feed").c_str(), 0644), 0);
  // Held open for reading and writing here, the pipe has a writer that never
  // ends; its buffer already holds more lines than a read shows.
  int feed = ::open(w("feed").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(feed, 0);
  std::string lines;
  for (int i = 1; i <= 3000; ++i) lines += "y\n";
  ASSERT_EQ(::write(feed, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));

  auto stopped = [](int line) {
    return "... (stopped before line " + std::to_string(line) +
           ": not a regular file, so the total is unknown; read on with -offset " + std::to_string(line) + ")\n";
  };
  json r = run("read", {"feed"});
  EXPECT_EQ(code(r), 0);
  EXPECT_TRUE(out(r).starts_with("     1\ty\n     2\ty\n")) << out(r).substr(0, 100);
  EXPECT_TRUE(out(r).ends_with("  2000\ty\n" + stopped(2001))) << out(r).substr(out(r).size() - 200);

  json zero = run("read", {"/dev/zero"});
  EXPECT_EQ(out(zero), stopped(1));
  EXPECT_EQ(code(zero), 0);
  EXPECT_EQ(out(run("read", {"/dev/zero"})), stopped(1));  // never "unchanged"
  json random = run("read", {"/dev/urandom:1-3"});
  EXPECT_TRUE(out(random).ends_with(stopped(4))) << out(random);
  json edit = run("edit", {"/dev/zero"}, block("a", "b"));
  EXPECT_EQ(out(edit), "read /dev/zero: file too large");
  EXPECT_EQ(code(edit), 1);
  ::close(feed);
}

// The system would cut a path or a script at a NUL byte: the request is
// refused before anything happens.
TEST_F(Faults, NulBytesInPathsAndScriptsAreRefused) {
  ASSERT_TRUE(home_.write("work/keep.txt", "precious\n"));
  const std::string keep("keep.txt\0.orig", 14);
  struct Case {
    std::string op;
    std::vector<std::string> args;
    std::string stdinText;
    std::string output;
  };
  const Case cases[] = {
      {"write", {keep}, "gone\n", "write refused: the path \"keep.txt\\x00.orig\" contains a NUL byte; nothing was done"},
      {"edit", {keep}, block("precious", "gone"),
       "edit refused: the path \"keep.txt\\x00.orig\" contains a NUL byte; nothing was done"},
      {"read", {"-force", keep}, "", "read refused: the path \"keep.txt\\x00.orig\" contains a NUL byte; nothing was done"},
      {"bash", {}, std::string("touch ran\0; rm keep.txt", 23),
       "bash refused: the script contains a NUL byte (at byte 9); nothing was run"},
  };
  for (const Case& c : cases) {
    json r = run(c.op, c.args, c.stdinText);
    EXPECT_EQ(out(r), c.output);
    EXPECT_EQ(code(r), 1) << c.op;
  }
  EXPECT_TRUE(host_->waitForStdout("\u23FA Refused(bash)", 10s)) << host_->stdoutText();
  EXPECT_EQ(home_.read("work/keep.txt"), "precious\n");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});
}

// A full disk fails the write and leaves the old content whole, with no
// temporary file behind. The small disk is a tmpfs, where mounting is allowed.
TEST_F(Faults, AFullDiskKeepsTheOldContentAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(home_.makeDir("work/small"));
  if (::mount("tmpfs", w("small").c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{w("small")};
  ASSERT_TRUE(home_.write("work/small/keep.txt", "precious\n"));
  const std::string big(1 << 20, 'z');
  json r = run("write", {"small/keep.txt"}, big);
  EXPECT_EQ(out(r), "write " + w("small/keep.txt") + ": no space left on device");
  EXPECT_EQ(code(r), 1);
  json e = run("edit", {"small/keep.txt"}, block("precious", big));
  EXPECT_EQ(out(e), "write " + w("small/keep.txt") + ": no space left on device");
  json created = run("write", {"small/new.txt"}, big);
  EXPECT_EQ(code(created), 1);
  EXPECT_EQ(home_.read("work/small/keep.txt"), "precious\n");
  std::vector<std::string> left;
  for (const auto& f : fs::directory_iterator(w("small"))) left.push_back(f.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(code(run("edit", {"small/keep.txt"}, block("precious", "fine"))), 0);
  EXPECT_EQ(home_.read("work/small/keep.txt"), "fine\n");
}

// A relay that ends the session on the closed reply answers the held poll 410
// before the reply's own answer: the host still ends as the agent asked.
TEST_F(Faults, ByeEndsTheSessionEvenWhenTheRelayAnswersThePollFirst) {
  startHost();
  relay_.setObserver([this](const RelayCall& call) {
    if (call.route == "/v1/host/reply" && call.body.find("\"closed\":true") != std::string::npos)
      relay_.scriptPoll(410);  // the held poll gets it while the reply is still being answered
  });
  relay_.enqueue(LoopbackRelay::requestJson("b", "bye"));
  EXPECT_EQ(host_->waitExit(20s), 0) << host_->stdoutText();
  EXPECT_TRUE(host_->stdoutText().ends_with("[qel-host] session ended\n")) << host_->stdoutText();
  EXPECT_EQ(host_->stdoutText().find("the session was ended"), std::string::npos);
  relay_.setObserver(nullptr);
}

// With no thread to be had, requests that cannot block are answered on the
// spot, those that would wait are refused at once, and the host lives on.
TEST_F(Faults, WithoutThreadsWaitingRequestsAreRefusedAndTheHostLivesOn) {
  ASSERT_TRUE(home_.write("work/a.txt", "alpha\n"));
  startHost(/*asUser=*/true);
  if (::geteuid() != 0) GTEST_SKIP() << "lowering another process's thread limit needs root";
  ASSERT_EQ(out(run("ping")), "pong");
  // The host's threads as they are now, plus one for the first wait.
  const pid_t pid = host_->pid();
  ASSERT_TRUE(setThreadLimit(pid, uid_, static_cast<rlim_t>(threadsOf(pid) + 1)));

  std::vector<std::string> waiting;
  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    std::string id = "w" + std::to_string(i);
    relay_.enqueue(LoopbackRelay::requestJson(id, "wait"));
    // Each wait either holds a thread (no reply yet) or is refused at once;
    // a ping after it tells which, since the poll takes requests in order.
    json pong = run("ping");
    ASSERT_EQ(out(pong), "pong");
    std::vector<std::string> replies = relay_.replies();
    auto mine = std::find_if(replies.begin(), replies.end(),
                             [&](const std::string& r) { return r.find("\"id\":\"" + id + "\"") != std::string::npos; });
    if (mine == replies.end()) {
      waiting.push_back(id);
      continue;
    }
    json reply = json::parse(*mine);
    EXPECT_TRUE(out(reply).starts_with("no thread could be started for this request (")) << out(reply);
    EXPECT_EQ(code(reply), 1);
    ++refused;
  }
  EXPECT_GE(refused, 1);
  // Refused for want of a thread, or (when a thread came free meanwhile) for
  // want of a process: either way at once, with the reason.
  json bash = run("bash", {}, "echo hi");
  EXPECT_TRUE(out(bash).starts_with("no thread could be started") ||
              out(bash) == "start bash: resource temporarily unavailable")
      << out(bash);
  EXPECT_EQ(code(bash), 1);
  EXPECT_EQ(out(run("read", {"a.txt"})), "     1\talpha\n");

  // The waits that got a thread are answered by the user's messages, once each.
  for (size_t i = 0; i < waiting.size(); ++i) run("input", {}, "message " + std::to_string(i));
  for (const std::string& id : waiting) {
    std::optional<std::string> reply = relay_.waitForReply(id, 20s);
    ASSERT_TRUE(reply) << id;
    EXPECT_NE(reply->find("=== [USER MESSAGE] ===\\nmessage "), std::string::npos) << *reply;
  }
  ASSERT_TRUE(setThreadLimit(pid, uid_, std::nullopt));
  EXPECT_EQ(out(run("bash", {}, "echo back")), "back\n");
  EXPECT_FALSE(host_->exited());
  EXPECT_EQ(relay_.replies().size(), static_cast<size_t>(requests_) + 4);  // each wait answered once
}

// A limit too large for the clock is clamped, not wrapped into the past.
TEST_F(Faults, AHugeWaitLimitStillWaitsForTheUser) {
  for (int64_t limit : {int64_t{10'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    std::string id = "w" + std::to_string(limit);
    if (!host_) startHost();
    relay_.enqueue(LoopbackRelay::requestJson(id, "wait", {}, "", limit));
    EXPECT_EQ(out(run("ping")), "pong");
    run("input", {}, "still here");
    std::optional<std::string> reply = relay_.waitForReply(id, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply)["output"], "=== [USER MESSAGE] ===\nstill here\n=== [END USER MESSAGE] ===");
  }
}

}  // namespace
}  // namespace qel::testing
