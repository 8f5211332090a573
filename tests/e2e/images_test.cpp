// Images, uploads and the agent's context through the loopback relay with the
// real qel-host binary: the files the agent receives, the uploads stored in
// the working folder and the lines the agent reads about them.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host_process.h"
#include "loopback_relay.h"
#include "proto/records.h"
#include "sys/text.h"
#include "temp_home.h"
#include "test_images.h"

namespace qel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HostOptions;
using testing::HostProcess;
using testing::ImageFormat;
using testing::LoopbackRelay;
using testing::TempHome;
namespace fs = std::filesystem;

// Unlike FileOps, the host is started in SetUp for every test, with the temporary home as its home
// and work as its current folder.
class Images : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.listening());
    ASSERT_TRUE(home_.makeDir("work"));
    host_ = std::make_unique<HostProcess>(std::vector<std::string>{"-relay", relay_.baseUrl(), "-mode", "full"},
                                          HostOptions{.home = home_.path(), .cwd = home_.path("work")});
    ASSERT_TRUE(host_->waitForStdout("Connected to", 20s)) << host_->stdoutText() << host_->stderrText();
  }

  // Sends one request body and returns its reply.
  json send(json request) {
    // Each request gets a fresh id r1, r2, ..., replacing any id already in the body.
    std::string id = concat({"r", std::to_string(++requests_)});
    request["id"] = id;
    relay_.enqueue(request.dump());
    std::optional<std::string> reply = relay_.waitForReply(id, 60s);
    EXPECT_TRUE(reply.has_value()) << request.dump().substr(0, 200) << "\n" << host_->stdoutText();
    // Unlike FileOps::run, a reply that is not JSON comes back as a discarded value, not as an
    // empty object.
    return reply ? json::parse(*reply, nullptr, false) : json::object();
  }
  // args default to empty, so run("ping") sends an empty args array.
  json run(const std::string& op, std::vector<std::string> args = {}) { return send({{"op", op}, {"args", args}}); }

  // The files of a reply, decoded.
  static std::vector<File> files(const json& reply) {
    std::vector<File> out;
    // A reply without files gives an empty list; data that does not decode shows as "<bad
    // base64>", so the mismatch appears in the assertion.
    for (const json& f : reply.value("files", json::array())) {
      Result<std::string> data = base64Decode(f.value("data", ""));
      out.push_back({f.value("name", ""), data.ok() ? *data : "<bad base64>"});
    }
    return out;
  }
  bool shown(const std::string& text) { return host_->waitForStdout(text, 10s); }

  LoopbackRelay relay_;
  TempHome home_;
  std::unique_ptr<HostProcess> host_;
  int requests_ = 0;
};

TEST_F(Images, WebConsoleUploadsAreAllKeptAndNamedInTheMessage) {
  ASSERT_EQ(run("input").value("exit_code", -1), 0);
  // That input had no text and no files, yet the next ping passes it on as a single empty steer
  // entry.
  json quiet = run("ping");
  EXPECT_EQ(quiet["steer"], json::array({""}));
  EXPECT_FALSE(home_.exists("work/.qel-uploads"));  // no files, no folder

  json message = {{"op", "input"},
                  {"stdin", "see these"},
                  {"files",
                   {{{"name", "image.png"}, {"data", base64Encode("first")}},
                    {{"name", "image.png"}, {"data", base64Encode("second")}},
                    {{"name", "../../evil/notes.txt"}, {"data", base64Encode("n")}}}}};
  // Two uploads share a name, and the third tries to climb out of the upload folder with ../.
  send(message);
  json ping = run("ping");
  ASSERT_EQ(ping["steer"].size(), 1u) << ping.dump();
  std::string text = ping["steer"][0];
  std::vector<std::string> stored;
  // The stored names are sorted because directory order is unspecified.
  for (const auto& e : fs::directory_iterator(home_.path("work/.qel-uploads"))) stored.push_back(e.path().filename());
  std::sort(stored.begin(), stored.end());
  ASSERT_EQ(stored.size(), 3u);
  // One clock second for all three, whatever it was.
  std::string stamp = stored[0].substr(0, 6);
  // The second image.png gets -2 before its extension, and the ../../evil/ prefix is dropped, so
  // notes.txt stays inside .qel-uploads.
  EXPECT_EQ(stored, (std::vector<std::string>{stamp + "-image-2.png", stamp + "-image.png", stamp + "-notes.txt"}));
  // Each upload follows the message text with its size; only the images carry the pull-img hint.
  EXPECT_EQ(text, "see these\n"
                  "[attached file: .qel-uploads/" + stamp + "-image.png (5 bytes), an image: view it with qel pull-img "
                  ".qel-uploads/" + stamp + "-image.png]\n"
                  "[attached file: .qel-uploads/" + stamp + "-image-2.png (6 bytes), an image: view it with qel "
                  "pull-img .qel-uploads/" + stamp + "-image-2.png]\n"
                  "[attached file: .qel-uploads/" + stamp + "-notes.txt (1 bytes)]");
  // -2 holds the second upload, so the files keep their order from the message.
  EXPECT_EQ(home_.read("work/.qel-uploads/" + stamp + "-image-2.png"), "second");
  // Nothing was created where ../../evil would have pointed from the upload folder.
  EXPECT_FALSE(home_.exists("evil"));
  EXPECT_TRUE(shown("> see these \n  [attached file: .qel-uploads/" + stamp + "-image.png")) << host_->stdoutText();
}

TEST_F(Images, PullImgSendsScaledImagesAndReportsMissingOnes) {
  // At 2400×1200 the image is larger than the default bound, so the host scales it.
  std::string big = testing::makeImage(ImageFormat::kPng, 2400, 1200);
  ASSERT_TRUE(home_.write("work/shots/big.png", big));

  json r = run("pull-img", {"shots/big.png", "missing.png"});
  // One missing file makes the exit code 1, yet the image that was found is still sent.
  EXPECT_EQ(r.value("exit_code", -1), 1);
  std::vector<File> sent = files(r);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "big.png");
  testing::ImageInfo info = testing::imageInfo(sent[0].data);
  EXPECT_EQ(info.format, ImageFormat::kPng);
  // The image is scaled to 1568 wide with its 2:1 ratio kept, which gives 784 high.
  EXPECT_EQ(info.width, 1568);
  EXPECT_EQ(info.height, 784);
  // The reported size is that of the bytes sent, not of the file on disk.
  EXPECT_EQ(r.value("output", ""), "shots/big.png (" + std::to_string(sent[0].data.size()) +
                                       " bytes)\nmissing.png: open " + home_.path("work/missing.png") +
                                       ": no such file or directory\n");
  EXPECT_TRUE(shown("\u23FA Image(shots/big.png missing.png)\n  \u23BF  shots/big.png (")) << host_->stdoutText();

  // -raw sends the file's bytes untouched despite -max, and flags may follow paths.
  json raw = run("pull-img", {"-raw", "shots/big.png", "-max", "100"});
  EXPECT_EQ(raw.value("exit_code", -1), 0);
  ASSERT_EQ(files(raw).size(), 1u);
  EXPECT_EQ(files(raw)[0].data, big);

  // -max 100 caps the width at 100; an absolute path still yields only the base name.
  json small = run("pull-img", {"-max", "100", home_.path("work/shots/big.png")});
  ASSERT_EQ(files(small).size(), 1u);
  EXPECT_EQ(testing::imageInfo(files(small)[0].data).width, 100);
  EXPECT_EQ(files(small)[0].name, "big.png");

  // With no paths the request succeeds with empty output and no files field.
  json none = run("pull-img");
  EXPECT_EQ(none.value("output", "?"), "");
  EXPECT_EQ(none.value("exit_code", -1), 0);
  EXPECT_FALSE(none.contains("files"));
}

// An image whose header claims more pixels than its file holds is sent as it
// is: a 54-byte BMP header claiming 8000×8000 is not decoded into a canvas.
TEST_F(Images, PullImgSendsAHeaderWithoutItsPixelsAsItIs) {
  // Keeps only the first 54 bytes of a real BMP: the header without any pixel data.
  std::string header = testing::makeImage(ImageFormat::kBmp, 40, 20).substr(0, 54);
  header.replace(2, 4, std::string("\x36\x00\x00\x00", 4));   // file size: 54, as it is
  header.replace(18, 8, std::string("\x40\x1F\x00\x00\x40\x1F\x00\x00", 8));  // 8000×8000
  ASSERT_TRUE(home_.write("work/forged.bmp", header));

  json r = run("pull-img", {"forged.bmp"});
  EXPECT_EQ(r.value("exit_code", -1), 0);
  std::vector<File> sent = files(r);
  ASSERT_EQ(sent.size(), 1u);
  // The reply carries the file's own bytes, unchanged.
  EXPECT_EQ(sent[0].data, header);
}

// The codecs' libraries are opened on first use: on a machine where one will
// not load, that format's images fail naming it and every other still scales.
TEST(ImagesWithoutACodec, OneFormatFailsAndTheOthersScale) {
  // This test builds its own relay and home outside the fixture, because the host needs an extra
  // environment variable.
  LoopbackRelay relay;
  TempHome home;
  ASSERT_TRUE(home.makeDir("work") && home.makeDir("libs"));
  ASSERT_TRUE(home.write("libs/libgif.so.7", "not a library"));  // found first, and not loadable
  ASSERT_TRUE(home.write("work/big.gif", testing::makeImage(ImageFormat::kGif, 2400, 1200)));
  ASSERT_TRUE(home.write("work/big.png", testing::makeImage(ImageFormat::kPng, 2400, 1200)));
  // LD_LIBRARY_PATH puts the libs folder first in the host's library search.
  HostProcess host({"-relay", relay.baseUrl(), "-mode", "full"},
                   HostOptions{.home = home.path(), .cwd = home.path("work"), .env = {{"LD_LIBRARY_PATH", home.path("libs")}}});
  ASSERT_TRUE(host.waitForStdout("Connected to", 20s)) << host.stdoutText() << host.stderrText();

  relay.enqueue(json{{"id", "img"}, {"op", "pull-img"}, {"args", {"big.gif", "big.png"}}}.dump());
  std::optional<std::string> reply = relay.waitForReply("img", 60s);
  ASSERT_TRUE(reply);
  json r = json::parse(*reply);
  // The gif failure makes the exit code 1, while the png is still sent.
  EXPECT_EQ(r.value("exit_code", -1), 1);
  std::string output = r.value("output", "");
  // Only the start is checked, because the loader's own reason follows the path.
  EXPECT_TRUE(startsWith(output, "big.gif: gif: cannot load libgif.so.7: " + home.path("libs/libgif.so.7") + ": "))
      << output;
  ASSERT_EQ(r["files"].size(), 1u) << *reply;
  EXPECT_EQ(r["files"][0]["name"], "big.png");
  Result<std::string> png = base64Decode(r["files"][0].value("data", ""));
  ASSERT_TRUE(png.ok());
  // The png scales to 1568 wide, as in the fixture test.
  EXPECT_EQ(testing::imageInfo(*png).width, 1568);
}

TEST_F(Images, ContextSharesInstructionsAndSkills) {
  // AGENTS.md comes from the working folder, and skills from .claude/skills under the home.
  ASSERT_TRUE(home_.write("work/AGENTS.md", "Run the tests.\n"));
  ASSERT_TRUE(home_.write(".claude/skills/pdf/SKILL.md", "pdf"));
  json r = run("context");
  // A skill is listed by its folder name alone, and the home is shown as ~.
  std::string want = "=== [USER INSTRUCTIONS] ===\n\n--- " + home_.path("work/AGENTS.md") +
                     " ---\nRun the tests.\n\n=== [USER SKILLS] ===\nWhen a name fits the task, qel read "
                     "<dir>/<name>/SKILL.md first.\n~/.claude/skills/: pdf\n";
  EXPECT_EQ(r.value("output", ""), want);
  EXPECT_EQ(r.value("exit_code", -1), 0);
  // The terminal summary gives the size in bytes of the whole shared text.
  EXPECT_TRUE(shown("\u23FA Context\n  \u23BF  shared your agent instructions and skill list (" +
                    std::to_string(want.size()) + " bytes)"))
      << host_->stdoutText();
}

}  // namespace
}  // namespace qel
