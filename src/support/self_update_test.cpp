/*
 * Drives runUpdate through fake seams against a temporary home holding bin/qel-host. Each Row
 * states what the relay answers, where the program is, and the lines and replacement it expects.
 * run turns a row into seams and records the printed lines, the download count and any restart
 * request. The other two tests cover cleanup of killed runs beside a live one, and two updates
 * whose chunks interleave.
 */
#include "support/self_update.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "proto/sha256.h"
#include "support/language.h"
#include "sys/files.h"
#include "sys/replacement_file.h"
#include "temp_home.h"

namespace qel {
namespace {

// At 100011 bytes the asset spans 25 chunks of 4096 bytes and 11 of 10000, so every download takes
// many onChunk calls.
const std::string kAsset = std::string(100000, 'n') + "new program";
const std::string kOld = "old program";
const char* kUpdating = "Updating qel-host 1.9.0 → 1.10.0 …";
const char* kNotVerified = "The update could not be verified and was skipped.";
const char* kRestarting = "Updated; restarting.";
const char* kNotice = "qel-host 1.10.0 is available (you have 1.9.0). Update: curl -fsSL http://relay/install.sh | sh";

std::string manifest(const std::string& version, const std::string& digest) {
  // Keyed by the asset name the download URL check below expects for tag "Linux-x86_64".
  return R"({"version":")" + version + R"(","sha256":{"qel-host-Linux-x86_64":")" + digest + R"("}})";
}

// One row of the failure table: what the relay answers and where the program is.
struct Row {
  std::string name;
  std::string version = "1.9.0";
  std::string tag = "Linux-x86_64";
  // Version 1.10.0 with the right digest, so a row that overrides nothing else succeeds.
  std::optional<HttpResponse> manifest = HttpResponse{200, "200 OK", ::qel::manifest("1.10.0", sha256Hex(kAsset))};
  int download = 200;      // 0: no answer at all
  bool cutShort = false;   // the body breaks off halfway
  std::string own = "bin/qel-host";  // "": cannot be found; inside the temp folder otherwise
  std::vector<std::string> lines = {};
  bool replaced = false;   // the program file now holds the asset
  size_t maxDownload = kMaxDownload;
};

struct Outcome {
  std::vector<std::string> lines = {};
  int downloads = 0;
  // Set only when runUpdate reaches the restart seam.
  std::optional<std::pair<std::string, std::vector<std::string>>> restart;
};

Outcome run(const Row& row, const std::string& own) {
  Outcome out;
  UpdateSeams seams{
      [&](const HttpRequest& request) -> Result<HttpResponse> {
        EXPECT_EQ(request.url, "http://relay/version.json");
        // std::nullopt stands for a manifest request that fails.
        if (!row.manifest) return Status(Code::kUnavailable, "no answer");
        return *row.manifest;
      },
      [&](const HttpRequest& request, const HttpSink& sink) -> Status {
        EXPECT_EQ(request.url, "http://relay/dl/qel-host-Linux-x86_64");
        ++out.downloads;
        if (row.download == 0) return Status(Code::kUnavailable, "no answer");
        // A refused status ends the stream with an error, the same way a sink's refusal does
        // during streaming.
        if (!sink.onStatus(row.download)) return Status(Code::kInternal, "stopped");
        std::string_view body = kAsset;
        if (row.cutShort) body = body.substr(0, body.size() / 2);
        // Cut short, only the first half is delivered and an error follows, so both the copy
        // status and the digest fail.
        for (size_t at = 0; at < body.size(); at += 4096)
          if (!sink.onChunk(body.substr(at, 4096))) return Status(Code::kInternal, "stopped");
        return row.cutShort ? Status(Code::kUnavailable, "connection reset") : Status::Ok();
      },
      [&]() -> Result<std::string> {
        if (row.own.empty()) return Status(Code::kNotFound, "no path");
        return own;
      },
      [&](const std::string& path, const std::vector<std::string>& argv) {
        out.restart = {path, argv};
        // Failing makes runUpdate return, so the test goes on with the old program's process.
        return Status(Code::kInternal, "not in a test");
      },
      [&](const std::string& line) { out.lines.push_back(line); },
  };
  // The argument "a b" checks that argv reaches restart unchanged, space included.
  runUpdate({"http://relay", row.version, row.tag, {"qel-host", "-name", "a b"}, row.maxDownload}, seams);
  return out;
}

class RunUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    setLanguage("en");
    // Every test starts from the old program with mode 0755.
    ASSERT_TRUE(home.write("bin/qel-host", kOld, 0755));
  }
  testing::TempHome home;
};

TEST_F(RunUpdate, EachOutcomeSaysWhatTheTableSaysAndLeavesNothingBehind) {
  std::vector<Row> rows = {
      {.name = "dev build", .version = "dev"},
      {.name = "no platform tag", .tag = ""},
      {.name = "manifest unreachable", .manifest = std::nullopt},
      {.name = "manifest 503", .manifest = HttpResponse{503, "", manifest("1.10.0", sha256Hex(kAsset))}},
      {.name = "manifest not JSON", .manifest = HttpResponse{200, "", "<html>"}},
      {.name = "sha256 not an object", .manifest = HttpResponse{200, "", R"({"version":"1.10.0","sha256":"x"})"}},
      {.name = "same version", .manifest = HttpResponse{200, "", manifest("1.9.0", sha256Hex(kAsset))}},
      {.name = "older version", .manifest = HttpResponse{200, "", manifest("v1.8.9", sha256Hex(kAsset))}},
      {.name = "no digest for this platform",
       .manifest = HttpResponse{200, "", R"({"version":"1.10.0","sha256":{"qel-host-Darwin-x86_64":"ab"}})"}},
      {.name = "empty digest", .manifest = HttpResponse{200, "", manifest("1.10.0", "")}},
      {.name = "own path unknown", .own = ""},
      {.name = "cannot create the new file", .own = "missing/qel-host", .lines = {kNotice}},
      {.name = "download unanswered", .download = 0, .lines = {kUpdating}},
      {.name = "download 404", .download = 404, .lines = {kUpdating}},
      {.name = "download cut short", .cutShort = true, .lines = {kUpdating, kNotVerified}},
      {.name = "upper-case digest",
       .manifest = HttpResponse{200, "", manifest("1.10.0", [] {
                                  std::string d = sha256Hex(kAsset);
                                  // The upper-cased digest differs from sha256Hex's output only in
                                  // case, yet verification fails.
                                  for (char& c : d) c = static_cast<char>(toupper(c));
                                  return d;
                                }())},
       .lines = {kUpdating, kNotVerified}},
      {.name = "manifest over 1 MiB",
       .manifest = HttpResponse{200, "", manifest("1.10.0", sha256Hex(kAsset)) + std::string(kMaxManifest, ' ')}},
      {.name = "download one byte too long",
       .lines = {kUpdating, kNotVerified},
       .maxDownload = kAsset.size() - 1},
      {.name = "rename fails", .own = "dir", .lines = {kUpdating, kNotice}},
      {.name = "success", .lines = {kUpdating, kRestarting}, .replaced = true},
      {.name = "success at the size limit",
       .lines = {kUpdating, kRestarting},
       .replaced = true,
       .maxDownload = kAsset.size()},
  };
  ASSERT_TRUE(home.write("dir/keep", ""));  // a folder in the program's place cannot be renamed over
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // When row.own is empty the seam fails before this path is used; a real path is passed anyway.
    std::string own = home.path(row.own.empty() ? "bin/qel-host" : row.own);
    Outcome out = run(row, own);
    EXPECT_EQ(out.lines, row.lines);
    EXPECT_EQ(*home.read("bin/qel-host"), row.replaced ? kAsset : kOld);
    // After every row, the program's folder, the guard folder and the home hold nothing but what
    // was there before.
    EXPECT_EQ(*listDir(home.path("bin")), std::vector<std::string>{"qel-host"});
    EXPECT_EQ(*listDir(home.path("dir")), std::vector<std::string>{"keep"});
    EXPECT_EQ(*listDir(home.path()), (std::vector<std::string>{"bin", "dir"}));
    if (row.replaced) {
      ASSERT_TRUE(out.restart);
      EXPECT_EQ(out.restart->first, own);
      EXPECT_EQ(out.restart->second, (std::vector<std::string>{"qel-host", "-name", "a b"}));
      // umask can only be read by setting it, so it is set and then restored; creation with 0755
      // loses the masked bits.
      mode_t mask = umask(0);
      umask(mask);
      EXPECT_EQ(*home.mode("bin/qel-host"), 0755 & ~mask);
      // Restores the old program so the following rows start from the same state.
      ASSERT_TRUE(home.write("bin/qel-host", kOld, 0755));
    } else {
      EXPECT_FALSE(out.restart);
    }
  }
}

// A run killed outright leaves its partial file; the next one removes it,
// but not the file of a run still writing (its lock tells them apart).
TEST_F(RunUpdate, RemovesTheFilesOfKilledRunsButNotOfLiveOnes) {
  // Named like a replacement file of this program, so it counts as a killed run's leftover.
  ASSERT_TRUE(home.write("bin/qel-host.new-Ab12Cd", "half a program", 0755));
  // The name does not fit the leftover pattern, so it is kept.
  ASSERT_TRUE(home.write("bin/qel-host.new-long-name", "not ours"));
  // A leftover of another program, so it is kept.
  ASSERT_TRUE(home.write("bin/other.new-Ab12Cd", "not ours"));
  // Held by the test, so its lock marks a run still writing and its file must survive.
  Result<ReplacementFile> live = ReplacementFile::create(home.path("bin/qel-host"), 0755);
  ASSERT_TRUE(live.ok());
  // The same version makes runUpdate return right after the cleanup, with nothing printed.
  Outcome out = run({.name = "same version", .manifest = HttpResponse{200, "", manifest("1.9.0", "ab")}},
                    home.path("bin/qel-host"));
  EXPECT_TRUE(out.lines.empty());
  std::vector<std::string> want = {"other.new-Ab12Cd", "qel-host", baseName(live->path()), "qel-host.new-long-name"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*listDir(home.path("bin")), want);
}

// Two updates at once (two sessions started together) each write a file of
// their own, so the program ends up as the asset's exact bytes.
TEST_F(RunUpdate, TwoInterleavedUpdatesLeaveTheAssetsExactBytes) {
  std::mutex mu;
  std::condition_variable turned;
  int turn = 0;  // the writers take chunks in turns: 0, 1, 0, 1, ...
  bool done[2] = {false, false};
  auto updater = [&](int me) {
    UpdateSeams seams{
        [](const HttpRequest&) -> Result<HttpResponse> {
          return HttpResponse{200, "", manifest("1.10.0", sha256Hex(kAsset))};
        },
        [&](const HttpRequest&, const HttpSink& sink) -> Status {
          if (!sink.onStatus(200)) return Status(Code::kInternal, "stopped");
          for (size_t at = 0; at < kAsset.size(); at += 10000) {
            std::unique_lock lock(mu);
            // A writer goes on its own turn, or freely once the other has finished.
            turned.wait(lock, [&] { return turn % 2 == me || done[1 - me]; });
            // Each chunk is written under the mutex, so the two files receive chunks strictly
            // alternately.
            bool more = sink.onChunk(std::string_view(kAsset).substr(at, 10000));
            ++turn;
            turned.notify_all();
            if (!more) return Status(Code::kInternal, "stopped");
          }
          return Status::Ok();
        },
        [&]() -> Result<std::string> { return home.path("bin/qel-host"); },
        [](const std::string&, const std::vector<std::string>&) { return Status(Code::kInternal, "not in a test"); },
        [](const std::string&) {},
    };
    runUpdate({"http://relay", "1.9.0", "Linux-x86_64", {"qel-host"}}, seams);
    std::lock_guard lock(mu);  // the other one finishes alone
    done[me] = true;
    turned.notify_all();
  };
  std::thread a(updater, 0), b(updater, 1);
  a.join();
  b.join();
  // Each run wrote its own replacement file, so whichever replaced last left the exact bytes.
  EXPECT_EQ(*home.read("bin/qel-host"), kAsset);
  EXPECT_EQ(*listDir(home.path("bin")), std::vector<std::string>{"qel-host"});
}

}  // namespace
}  // namespace qel
