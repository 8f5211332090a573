/*
 * Lists a temporary tree through `list` with HOME pointed at it. The tests check entry order,
 * hidden names, path resolution, how links report, the 1000-entry cap and error text. Output is
 * parsed as JSON, except on failure, when the raw error text comes back for comparison.
 */
#include "machine/dir_listing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/files.h"
#include "temp_home.h"

namespace qel {
namespace {

using nlohmann::json;

// One temporary tree, listed with HOME pointing at it.
class DirListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldHome_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
    home_.write("tree/b.txt", "12345");
    home_.write("tree/A.txt", "");
    home_.write("tree/c.txt", "");
    home_.write("tree/.hidden", "");
    home_.makeDir("tree/Zdir");
    home_.makeDir("tree/adir");
    home_.makeDir("tree/empty");
    home_.makeDir("tree/big");
    // These 1005 visible files run from f1000 to f2004. Under the cap of 1000, byte order keeps
    // f1000 through f1999 and counts 5 more, and the two hidden files raise the count to 7 with
    // -a.
    for (int i = 0; i < 1005; ++i) home_.write("tree/big/f" + std::to_string(1000 + i), "");
    home_.write("tree/big/.one", "");
    home_.write("tree/big/.two", "");
    // One link leads to a folder and one to a path that doesn't exist, so each link's reported
    // kind can be checked.
    EXPECT_EQ(symlink(home_.path("tree/adir").c_str(), home_.path("tree/link-to-dir").c_str()), 0);
    EXPECT_EQ(symlink(home_.path("tree/nowhere").c_str(), home_.path("tree/broken").c_str()), 0);
  }
  void TearDown() override { setenv("HOME", oldHome_.c_str(), 1); }

  json ls(std::vector<std::string> args, int wantExit = 0) {
    OpResult r = list(args, home_.path("tree"));
    EXPECT_EQ(r.exitCode, wantExit) << r.output;
    // A failed listing returns its message as a JSON string, so callers compare it directly.
    if (r.exitCode != 0) return r.output;
    return json::parse(r.output);
  }
  static std::vector<std::string> names(const json& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing["entries"]) out.push_back(e["name"]);
    return out;
  }

  testing::TempHome home_;
  std::string oldHome_;
};

TEST_F(DirListingTest, FoldersFirstThenNamesWithoutCaseHiddenOnlyWithA) {
  json l = ls({"."});
  EXPECT_EQ(l["path"], home_.path("tree"));
  EXPECT_EQ(l["parent"], home_.path());
  EXPECT_EQ(l["home"], home_.path());
  EXPECT_EQ(l["sep"], "/");
  // A listing under the cap has no "more" field at all.
  EXPECT_FALSE(l.contains("more"));
  // Folders, including link-to-dir, come before files, and each group is compared lower-cased:
  // "Zdir" follows "link-to-dir", and "A.txt" precedes "b.txt". The broken link sorts among the
  // files.
  EXPECT_EQ(names(l), (std::vector<std::string>{"adir", "big", "empty", "link-to-dir", "Zdir", "A.txt", "b.txt",
                                                "broken", "c.txt"}));
  // With -a, ".hidden" sorts first among the files because '.' is below the letters, landing at
  // index 5 after the five folders.
  EXPECT_EQ(names(ls({"-a", home_.path("tree")}))[5], ".hidden");
  // The last path wins, in any order with -a; "~" is the home folder.
  EXPECT_EQ(ls({"~/nowhere", "-a", "~"})["path"], home_.path());
  EXPECT_EQ(ls({})["path"], home_.path());
}

TEST_F(DirListingTest, EntriesDescribeThemselvesLinksSayWhereTheyLead) {
  // The path is cleaned, so the parent step, the doubled slash, the dot and the trailing slash all
  // resolve to tree.
  json l = ls({"../tree//./"});
  auto entry = [&](const std::string& name) {
    for (const auto& e : l["entries"])
      if (e["name"] == name) return e;
    return json();
  };
  EXPECT_EQ(entry("b.txt")["size"], 5);
  EXPECT_EQ(entry("b.txt")["dir"], false);
  EXPECT_EQ(entry("link-to-dir")["dir"], true);
  EXPECT_EQ(entry("broken")["dir"], false);
  struct stat st;
  ASSERT_EQ(lstat(home_.path("tree/link-to-dir").c_str(), &st), 0);
  EXPECT_EQ(entry("link-to-dir")["size"], st.st_size);  // the link's own size
  std::string mod = entry("b.txt")["mod"];
  // Only the time's shape is checked: at least 20 characters, with '-' at index 4 and 'T' at index
  // 10.
  EXPECT_EQ(mod.size() >= 20 && mod[4] == '-' && mod[10] == 'T', true) << mod;
}

TEST_F(DirListingTest, ManyEntriesEmptyFolderAndRoot) {
  json big = ls({"big"});
  EXPECT_EQ(big["entries"].size(), 1000u);
  EXPECT_EQ(big["more"], 5);
  // Indexes 0 and 999 confirm that the kept names are the lowest in byte order, not the first ones
  // read.
  EXPECT_EQ(big["entries"][0]["name"], "f1000");
  EXPECT_EQ(big["entries"][999]["name"], "f1999");
  EXPECT_EQ(ls({"-a", "big"})["more"], 7);

  // An empty folder encodes its entries as null, not as an empty array.
  EXPECT_TRUE(ls({"empty"})["entries"].is_null());
  json root = ls({"/"});
  EXPECT_EQ(root["path"], "/");
  // The root is its own parent.
  EXPECT_EQ(root["parent"], "/");
}

TEST_F(DirListingTest, UnreadableFolderOrFileIsAnError) {
  EXPECT_EQ(ls({"b.txt"}, 1), "open " + home_.path("tree/b.txt") + ": not a directory");
  EXPECT_EQ(ls({"missing"}, 1), "open " + home_.path("tree/missing") + ": no such file or directory");
}

TEST_F(DirListingTest, NamesBeyondAsciiCompareLowerCasedAndInvalidBytesBecomeReplacements) {
  home_.write("tree/empty/\u00C9b", "");
  home_.write("tree/empty/\u00E9a", "");
  home_.write("tree/empty/bad\xff.txt", "");
  // The invalid byte comes back as U+FFFD. É and é compare alike once lower-cased, so "éa"
  // precedes "Éb" by their second letter, and "bad" sorts first because its ASCII bytes are below
  // the multi-byte ones.
  EXPECT_EQ(names(ls({"empty"})), (std::vector<std::string>{"bad\uFFFD.txt", "\u00E9a", "\u00C9b"}));
}

}  // namespace
}  // namespace qel
