// What qel-relayd offers for download, as users meet it: /install.sh run by
// sh installs the real programs after checking them, and refuses what does
// not match; a relay without a download folder offers the qel beside it to
// the join script; /version.json follows files that change; a large download
// streams through a small buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_process.h"
#include "proto/sha256.h"
#include "raw_socket.h"
#include "relayd_process.h"
#include "support/release.h"
#include "sys/files.h"
#include "sys/http_client.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A 64 MiB limit on growth in peak memory, set against the 512 MiB file below, shows that a
// download cannot be held in memory whole.
constexpr long kMemoryBoundKiB = 64 * 1024;  // what a download may add to the relay's memory

// A stand-in program that leaves a mark when it runs.
constexpr const char* kMarker = "#!/bin/sh\ntouch \"$HOME/ran\"\necho stand-in\n";

// Every test gets a relay state folder and a download folder inside its own TempHome. tag_ is the
// platform suffix of the download names, such as "qel-host-" + tag_.
class RelaydDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.makeDir("relay");
    home_.makeDir("dl");
    tag_ = platformTag();
    ASSERT_FALSE(tag_.empty()) << "this platform has no downloads";
  }

  HttpResponse get(const RelaydProcess& relay, const std::string& path) {
    Result<HttpResponse> answer = HttpClient(30s).send({.method = "GET", .url = relay.url() + path});
    // A transport failure becomes a response with status 0, so callers compare statuses without
    // checking a Result.
    return answer.ok() ? *answer : HttpResponse{0, answer.status().message(), ""};
  }
  std::string digestOf(const RelaydProcess& relay, const std::string& name) {
    // Parsing with exceptions off gives a discarded value, which is not an object. A missing or
    // invalid manifest, no "sha256" object, or no entry for the name all give "".
    Json manifest = Json::parse(get(relay, "/version.json").body, nullptr, false);
    if (!manifest.is_object() || !manifest.contains("sha256")) return "";
    return manifest["sha256"].value(name, "");
  }
  // A shell command as a user types it, with HOME in the test's folder.
  HostRun sh(const std::string& command, std::map<std::string, std::optional<std::string>> env = {}) {
    // The default PATH leaves out the developer's folders, so no qel installed on the machine is
    // found. A PATH given by the caller is kept.
    if (!env.count("PATH")) env["PATH"] = "/usr/bin:/bin";
    return runHost({"-c", command}, HostOptions{.home = home_.path(), .env = std::move(env), .binary = "/bin/sh"}, 60s);
  }
  void link(const std::string& target, const std::string& name) {
    // The download folder holds symlinks to the built programs, so the relay serves the real
    // binaries.
    ASSERT_EQ(::symlink(target.c_str(), home_.path(name).c_str()), 0) << name;
  }

  // A qel-host sharing the folder work through the relay; code is its pairing code.
  std::unique_ptr<HostProcess> shareWork(const RelaydProcess& relay, std::string& code) {
    home_.makeDir("work");
    auto host = std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay.url()},
                                              HostOptions{.home = home_.path(), .cwd = home_.path("work")});
    std::string marker = "qel join " + relay.url() + " ";
    if (!host->waitForStdout(marker, 15s)) {
      ADD_FAILURE() << host->stdoutText();
      // On a timeout the failure is recorded and code is left as it was, so the caller's check for
      // an empty code stops the test.
      return host;
    }
    std::string out = host->stdoutText();
    size_t at = out.find(marker) + marker.size();
    code = out.substr(at, out.find('\n', at) - at);
    return host;
  }

  TempHome home_;
  std::string tag_;
};

TEST_F(RelaydDownloads, InstallScriptInstallsTheCheckedProgramsAndTheyRun) {
  link(QEL_HOST_BINARY, "dl/qel-host-" + tag_);
  link(QEL_AGENT_BINARY, "dl/qel-" + tag_);
  RelaydProcess relay(home_.path("relay"), {"-dl", home_.path("dl")});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  std::string pipe = "curl -fsSL " + relay.url() + "/install.sh | sh";
  struct Case {
    const char* name;
    std::string command;
    std::map<std::string, std::optional<std::string>> env;
    std::string bindir;
    bool onPath;
  };
  // The cases cover the default ~/.local/bin, --prefix with its bin folder on PATH, a relative
  // --prefix= resolved from the current folder that wins over QEL_PREFIX, and QEL_PREFIX alone.
  const std::vector<Case> cases = {
      {"the default, not on PATH", pipe, {}, home_.path(".local/bin"), false},
      {"--prefix, on PATH",
       pipe + " -s -- --prefix " + home_.path("opt"),
       {{"PATH", home_.path("opt/bin") + ":/usr/bin:/bin"}},
       home_.path("opt/bin"),
       true},
      {"QEL_PREFIX, relative --prefix= wins", "cd " + home_.path() + " && " + pipe + " -s -- --prefix=rel",
       {{"QEL_PREFIX", home_.path("ignored")}}, home_.path("rel/bin"), false},
      {"QEL_PREFIX", pipe, {{"QEL_PREFIX", home_.path("env")}}, home_.path("env/bin"), false},
  };
  for (const Case& c : cases) {
    HostRun run = sh(c.command, c.env);
    ASSERT_EQ(run.exitCode, 0) << c.name << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("Installed qel-host and qel in " + c.bindir + "\n"), std::string::npos) << c.name << run.out;
    // The PATH notice must appear exactly when the install folder is not on PATH.
    EXPECT_EQ(run.out.find(c.bindir + " is not on your PATH") == std::string::npos, c.onPath) << c.name << run.out;
    for (const char* program : {"qel-host", "qel"}) {
      std::string path = joinPath(c.bindir, program);
      HostRun version = runHost({"-version"}, HostOptions{.home = home_.path(), .binary = path});
      EXPECT_EQ(version.exitCode, 0) << c.name << " " << path << version.err;
      // rfind at position 0 tests for a prefix. Each program's -version output must begin with its
      // own name and a space.
      EXPECT_EQ(version.out.rfind(std::string(program) + " ", 0), 0u) << c.name << version.out;
    }
    Result<std::vector<std::string>> left = listDir(c.bindir);
    ASSERT_TRUE(left.ok());
    // Only the two programs are left, with no temporary files.
    EXPECT_EQ(*left, (std::vector<std::string>{"qel", "qel-host"})) << c.name;
  }
  // QEL_PREFIX lost to --prefix=, so its folder was never created.
  EXPECT_FALSE(home_.exists("ignored"));
}

TEST_F(RelaydDownloads, InstallScriptRefusesWhatDoesNotMatchAndInstallsNothing) {
  RelaydProcess relay(home_.path("relay"), {"-dl", home_.path("dl")});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  std::string host = "qel-host-" + tag_, qel = "qel-" + tag_;
  // good is the lowercase hex digest of kMarker. The capitals case expects the same digest in
  // uppercase to be refused.
  std::string good = sha256Hex(kMarker);
  auto capitals = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  auto manifest = [](const std::vector<std::pair<std::string, std::string>>& digests) {
    Json m = {{"version", "9.9.9"}, {"sha256", Json::object()}};
    for (const auto& [name, hex] : digests) m["sha256"][name] = hex;
    return m.dump(2);
  };
  struct Case {
    const char* name;
    std::string hostFile, qelFile, manifest, says;
  };
  const std::vector<Case> cases = {
      {"a tampered qel-host", std::string(kMarker) + "#", kMarker, manifest({{host, good}, {qel, good}}),
       "the downloaded " + host + " does not match the SHA-256"},
      {"a wrong digest for qel", kMarker, kMarker, manifest({{host, good}, {qel, sha256Hex("other")}}),
       "the downloaded " + qel + " does not match the SHA-256"},
      {"a digest in capitals", kMarker, kMarker, manifest({{host, capitals(good)}}), "does not match the SHA-256"},
      {"no digest for qel-host", kMarker, kMarker, manifest({{qel, good}}), "offers no qel-host for " + tag_},
      {"a digest for a missing file", "", kMarker, manifest({{host, good}}), "could not download " + host},
      {"a manifest without digests", kMarker, kMarker, "{\"version\": \"9.9.9\"}", "offers no qel-host for " + tag_},
  };
  for (const Case& c : cases) {
    // The old files are removed first, so the case with an empty hostFile really has no qel-host
    // to download.
    std::remove(home_.path("dl/" + host).c_str());
    std::remove(home_.path("dl/version.json").c_str());
    if (!c.hostFile.empty()) home_.write("dl/" + host, c.hostFile, 0755);
    home_.write("dl/" + qel, c.qelFile, 0755);
    home_.write("dl/version.json", c.manifest);
    // A previously installed qel-host must come through each refused install unchanged.
    home_.write("opt/bin/qel-host", "the installed one\n", 0755);

    HostRun run = sh("curl -fsSL " + relay.url() + "/install.sh | sh -s -- --prefix " + home_.path("opt"));
    EXPECT_NE(run.exitCode, 0) << c.name << run.out;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << "\n" << run.err;
    EXPECT_EQ(home_.read("opt/bin/qel-host"), "the installed one\n") << c.name;
    Result<std::vector<std::string>> left = listDir(home_.path("opt/bin"));
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(*left, std::vector<std::string>{"qel-host"}) << c.name << ": something was left behind";
    EXPECT_FALSE(home_.exists("ran")) << c.name << ": a download ran";
  }
}

// Names near the program's in the manifest, a layout with tabs and CRLF, and
// a name that quotes an entry: the script still reads the program's own digest.
TEST_F(RelaydDownloads, InstallScriptReadsTheDigestOfTheWholeName) {
  RelaydProcess relay(home_.path("relay"), {"-dl", home_.path("dl")});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  std::string host = "qel-host-" + tag_, good = sha256Hex(kMarker), other = sha256Hex("other");
  home_.write("dl/" + host, kMarker, 0755);
  struct Case {
    const char* name;
    std::string manifest;
  };
  const std::vector<Case> cases = {
      {"a name that differs by a space, listed first",
       "{\"sha256\":{\"qel-host-" + tag_.substr(0, 6) + " " + tag_.substr(6) + "\":\"" + other + "\",\"" + host +
           "\":\"" + good + "\"}}"},
      {"a name with a brace, listed first", "{\"sha256\":{\"a}b\":\"" + other + "\",\"" + host + "\":\"" + good + "\"}}"},
      {"tabs, CRLF, and a name quoting an entry",
       "{\r\n\t\"sha256\" : {\r\n\t\t\"x,\\\"" + host + "\\\":\\\"" + other + "\": \"" + other + "\" ,\r\n\t\t\"" +
           host + "\" :\t\"" + good + "\"\r\n\t}\r\n}\r\n"},
  };
  for (const Case& c : cases) {
    // Every manifest is valid JSON, so the script must pick out the exact key and not merely read
    // something parseable.
    ASSERT_TRUE(Json::parse(c.manifest, nullptr, false).is_object()) << c.name;
    home_.write("dl/version.json", c.manifest);
    // Each case starts with no install folder.
    ASSERT_EQ(sh("rm -rf " + home_.path("opt")).exitCode, 0);
    HostRun run = sh("curl -fsSL " + relay.url() + "/install.sh | sh -s -- --prefix " + home_.path("opt"));
    EXPECT_EQ(run.exitCode, 0) << c.name << "\n" << run.err;
    EXPECT_EQ(home_.read("opt/bin/qel-host"), kMarker) << c.name;
  }
}

// Someone else who may write in the install folder plants links where the
// programs wait to be checked; the install writes through none of them and
// puts the programs themselves in place.
TEST_F(RelaydDownloads, InstallScriptWritesThroughNoLinkPlantedInTheFolder) {
  link(QEL_HOST_BINARY, "dl/qel-host-" + tag_);
  link(QEL_AGENT_BINARY, "dl/qel-" + tag_);
  RelaydProcess relay(home_.path("relay"), {"-dl", home_.path("dl")});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  home_.write("victim", "precious\n", 0600);
  home_.makeDir("opt/bin");
  std::string bin = home_.path("opt/bin");
  ASSERT_EQ(sh("curl -fsSL -o " + home_.path("install.sh") + " " + relay.url() + "/install.sh").exitCode, 0);
  // exec keeps the shell's process id, so the links sit at the names of this very run.
  std::string plant;
  // $$ is expanded by the planting shell. Since exec below keeps that same process id, the links
  // sit exactly at the temporary names the install script computes from its own $$.
  for (const char* name : {".qel-host.install-$$", ".qel.install-$$", ".qel-host.tmp", ".qel.tmp"})
    plant += "ln -s " + home_.path("victim") + " \"" + bin + "/" + name + "\" && ";
  HostRun run = sh(plant + "exec sh " + home_.path("install.sh") + " --prefix " + home_.path("opt"));
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(home_.read("victim") == "precious\n") << "the install wrote through a planted link";
  struct stat st {};
  ASSERT_EQ(::stat(home_.path("victim").c_str(), &st), 0);
  // The target of the links keeps both its content and its mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (const char* program : {"qel-host", "qel"}) {
    // lstat does not follow links, so each program must be a regular file and not a link.
    ASSERT_EQ(::lstat(joinPath(bin, program).c_str(), &st), 0) << program;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << program << " is not the program itself";
  }
  Result<std::vector<std::string>> left = listDir(bin);
  ASSERT_TRUE(left.ok());
  // Six entries are left: the two programs and the four planted links.
  EXPECT_EQ(left->size(), 6u) << "the two programs and the four links, nothing else";
}

// A folder standing where a program goes is not taken for an install: the
// script says so, moves nothing, and leaves nothing behind.
TEST_F(RelaydDownloads, InstallScriptRefusesAFolderWhereAProgramGoes) {
  link(QEL_HOST_BINARY, "dl/qel-host-" + tag_);
  link(QEL_AGENT_BINARY, "dl/qel-" + tag_);
  RelaydProcess relay(home_.path("relay"), {"-dl", home_.path("dl")});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  for (const char* folder : {"qel-host", "qel"}) {
    // The other program is installed beforehand, so the test can check that it is not replaced
    // when the install refuses.
    const char* other = std::string(folder) == "qel" ? "qel-host" : "qel";
    ASSERT_EQ(sh("rm -rf " + home_.path("opt")).exitCode, 0);
    home_.makeDir(std::string("opt/bin/") + folder);
    home_.write(std::string("opt/bin/") + other, "the installed one\n", 0755);

    HostRun run = sh("curl -fsSL " + relay.url() + "/install.sh | sh -s -- --prefix " + home_.path("opt"));
    EXPECT_NE(run.exitCode, 0) << folder << run.out;
    EXPECT_NE(run.err.find(home_.path(std::string("opt/bin/") + folder) + " is a folder"), std::string::npos)
        << folder << "\n" << run.err;
    EXPECT_EQ(home_.read(std::string("opt/bin/") + other), "the installed one\n") << folder;
    // valueOr({}) turns a listing failure into an empty list, which then fails the comparison.
    EXPECT_EQ(listDir(home_.path("opt/bin")).valueOr({}), (std::vector<std::string>{"qel", "qel-host"})) << folder;
    // valueOr({"unreadable"}) turns a listing failure into a non-empty list, so only a readable,
    // empty folder passes.
    EXPECT_TRUE(listDir(home_.path(std::string("opt/bin/") + folder)).valueOr({"unreadable"}).empty()) << folder;
  }
}

TEST_F(RelaydDownloads, ARelayWithoutAFolderOffersTheQelBesideItToTheJoinScript) {
  // With no qel on PATH, the join script has to use the qel the relay offers.
  ASSERT_NE(sh("command -v qel").exitCode, 0) << "this machine's PATH has a qel";
  RelaydProcess relay(home_.path("relay"));
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  // The relay's neighbour in the build folder is the qel built with it.
  std::string neighbour = joinPath(dirName(QEL_RELAYD_BINARY), "qel");
  Result<std::string> program = readFile(neighbour);
  ASSERT_TRUE(program.ok());
  // The manifest digest must be that of the qel file next to the relay binary.
  EXPECT_EQ(digestOf(relay, "qel-" + tag_), sha256Hex(*program));
  EXPECT_FALSE(digestOf(relay, "qel-host-" + tag_).empty());

  std::string code;
  std::unique_ptr<HostProcess> host = shareWork(relay, code);
  ASSERT_FALSE(code.empty());

  home_.makeDir("agent");
  HostRun joined = sh("cd " + home_.path("agent") + " && curl -fsSL --create-dirs -o .qel/join.sh " + relay.url() +
                      "/join/" + code + " && sh .qel/join.sh");
  ASSERT_EQ(joined.exitCode, 0) << joined.out << joined.err;
  EXPECT_EQ(home_.read("agent/.qel/bin/qel"), *program);
  HostRun version = runHost({"-version"}, HostOptions{.home = home_.path(), .binary = home_.path("agent/.qel/bin/qel")});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  // The temporary download name is gone after a successful join.
  EXPECT_FALSE(home_.exists("agent/.qel/bin/qel.download"));
}

// Someone else who may write in the agent's .qel plants links where the join
// script once wrote the token and the download; neither is written through.
TEST_F(RelaydDownloads, JoinScriptWritesThroughNoLinkPlantedInItsFolder) {
  ASSERT_NE(sh("command -v qel").exitCode, 0) << "this machine's PATH has a qel";
  RelaydProcess relay(home_.path("relay"));
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  std::string code;
  std::unique_ptr<HostProcess> host = shareWork(relay, code);
  ASSERT_FALSE(code.empty());

  home_.makeDir("agent/.qel/bin");
  // Both links point at "leak", which does not exist yet. Writing through either link would create
  // it.
  for (const char* name : {"agent/.qel/config.tmp", "agent/.qel/bin/qel.download"}) link(home_.path("leak"), name);
  HostRun joined = sh("cd " + home_.path("agent") + " && curl -fsSL " + relay.url() + "/join/" + code + " | sh");
  ASSERT_EQ(joined.exitCode, 0) << joined.out << joined.err;
  EXPECT_FALSE(home_.exists("leak")) << "written through a planted link: " << home_.read("leak").value_or("");
  std::optional<std::string> config = home_.read("agent/.qel/config");
  ASSERT_TRUE(config.has_value());
  EXPECT_NE(config->find("token="), std::string::npos) << *config;
  struct stat st {};
  ASSERT_EQ(::lstat(home_.path("agent/.qel/config").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The token file must be a regular file that only its owner can read and write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(home_.path("agent/.qel/bin/qel").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(RelaydDownloads, VersionJsonFollowsFilesThatChange) {
  RelaydProcess relay(home_.path("relay"), {"-dl", home_.path("dl")});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  std::string path = home_.path("dl/program");
  // Puts `content` in place (rewritten, or renamed over it), with `mtime` when given.
  auto put = [&](const std::string& content, bool rename, std::optional<timespec> mtime) {
    ASSERT_TRUE(home_.write(rename ? "dl/.program.new" : "dl/program", content));
    if (rename) {
      ASSERT_EQ(std::rename(home_.path("dl/.program.new").c_str(), path.c_str()), 0);
    }
    if (mtime) {
      // times[0] is the access time and times[1] the modification time. Both are set to the mtime
      // given.
      timespec times[2] = {*mtime, *mtime};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
  };
  auto mtimeOf = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
  };
  put("first version\n", false, std::nullopt);
  ASSERT_EQ(digestOf(relay, "program"), sha256Hex("first version\n"));
  struct Case {
    const char* name;
    std::string content;
    bool rename;
    bool sameMtime;
  };
  const std::vector<Case> cases = {
      {"rewritten, longer", "second version, longer\n", false, false},
      {"rewritten in place, same size and time", "third version, longer!\n", false, true},
      {"renamed over it, same size and time", "fourth version, longer\n", true, true},
  };
  for (const Case& c : cases) {
    timespec previous = mtimeOf();
    put(c.content, c.rename, c.sameMtime ? std::optional<timespec>(previous) : std::nullopt);
    EXPECT_EQ(digestOf(relay, "program"), sha256Hex(c.content)) << c.name;
    // The second request checks that a repeated answer also follows the new content.
    EXPECT_EQ(digestOf(relay, "program"), sha256Hex(c.content)) << c.name << ", asked again";
  }
  ASSERT_EQ(std::remove(path.c_str()), 0);
  // With the folder empty, the manifest holds only an empty "sha256" object.
  EXPECT_EQ(get(relay, "/version.json").body, R"({"sha256":{}})");
}

TEST_F(RelaydDownloads, ALargeDownloadStreamsWithBoundedMemory) {
  // This is 512 MiB.
  constexpr off_t kSize = off_t{512} << 20;
  int fd = ::open(home_.path("dl/large").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate to the full size leaves a sparse file of zeros that takes no disk blocks.
  ASSERT_EQ(::ftruncate(fd, kSize), 0);  // sparse: no disk needed
  ::close(fd);
  RelaydProcess relay(home_.path("relay"), {"-dl", home_.path("dl")});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  // VmHWM is the peak resident memory of the relay, so the later value includes any spike during
  // the downloads.
  long before = memoryKiB(relay.pid(), "VmHWM");

  // One client takes a little and stops reading; another takes it all.
  RawSocket stalled(relay.port());
  ASSERT_TRUE(stalled.send("GET /dl/large HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The client reads at most 1 MiB within 2 s and then stops. This leaves a response stalled on
  // the relay while the other download runs.
  std::string head = stalled.receive(2s, 1 << 20);
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, 80);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(kSize)), std::string::npos) << head.substr(0, 200);
  // -w '%{size_download}' prints the byte count, which must equal the whole file size.
  HostRun whole = sh("curl -fsS -o /dev/null -w '%{size_download}' " + relay.url() + "/dl/large");
  EXPECT_EQ(whole.exitCode, 0) << whole.err;
  EXPECT_EQ(whole.out, std::to_string(kSize));

  long after = memoryKiB(relay.pid(), "VmHWM");
  EXPECT_LT(after - before, kMemoryBoundKiB) << before << " KiB before, " << after << " KiB at the peak";
  // The relay still answers after the downloads.
  EXPECT_EQ(get(relay, "/healthz").status, 200);
}

TEST_F(RelaydDownloads, StalledDownloadsLeaveRoomForEveryOtherCall) {
  link(QEL_AGENT_BINARY, "dl/qel-" + tag_);
  const std::string path = "/dl/qel-" + tag_;
  // 8 connections: downloads may hold a quarter of them, two.
  RelaydProcess relay(home_.path("relay"), {"-dl", home_.path("dl"), "-max-connections", "8"});
  ASSERT_FALSE(relay.url().empty()) << relay.output();
  std::vector<std::unique_ptr<RawSocket>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<RawSocket>(relay.port()));
    ASSERT_TRUE(stalled.back()->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // 64 bytes are enough for the status line, and the client then stops reading.
    EXPECT_EQ(stalled.back()->receive(2s, 64).rfind("HTTP/1.1 200", 0), 0u) << "download " << i;
  }
  // The third download is refused with 503, while health and version requests still get 200.
  EXPECT_EQ(get(relay, path).status, 503) << "a third waits for one of them";
  EXPECT_EQ(get(relay, "/healthz").status, 200);
  EXPECT_EQ(get(relay, "/version.json").status, 200);
}

}  // namespace
}  // namespace qel::testing
