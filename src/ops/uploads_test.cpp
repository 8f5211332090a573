/*
 * Tests how attachment names are cleaned and shortened and how saveUploads stores files under a
 * temporary home. Covers copy numbers for taken names, a planted link, and the error line when the
 * folder cannot be used.
 */
#include "ops/uploads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "temp_home.h"

namespace qel {
namespace {

using testing::TempHome;

// A backslash is not a path separator here, so it is replaced like any other unsafe character.
TEST(UploadNames, AreCleanedToTheirLastElement) {
  struct Case {
    std::string name, cleaned;
  } cases[] = {
      {"my photo (1).PNG", "my_photo_1_.PNG"},
      {"report.pdf", "report.pdf"},
      {"a/../b", "b"},
      {"../../etc/passwd", "passwd"},
      {"a\\b", "a_b"},
      {"@#$%", "_"},
      {"..", ".."},
      {"", "."},
      {"résumé 2024.txt", "résumé_2024.txt"},
      {"日本語 ファイル.png", "日本語_ファイル.png"},
      {"dir/", "dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanUploadName(c.name), c.cleaned) << c.name;
}

// For the 251-byte name with copy 12, room is 255 - 6 - 1 - 3 = 245. ".jpeg" fits within half of
// that, so the stem is cut to 240 and the result is exactly 255 bytes.
TEST(UploadNames, TakeACopyNumberAndFitTheFileSystem) {
  EXPECT_EQ(storedUploadName("094502", "image.png", 1), "094502-image.png");
  EXPECT_EQ(storedUploadName("094502", "image.png", 3), "094502-image-3.png");
  EXPECT_EQ(storedUploadName("094502", "Makefile", 2), "094502-Makefile-2");

  std::string longName = std::string(246, 'a') + ".jpeg";  // 251 bytes
  std::string stored = storedUploadName("094502", longName, 12);
  EXPECT_EQ(stored.size(), 255u);
  EXPECT_EQ(stored.substr(stored.size() - 8), "-12.jpeg");
  // Cut before the extension, never inside a character.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "é";  // 200 bytes
  // Room is 248, less 4 for ".png", so the stem is cut at byte 244. That falls between two-byte
  // "é"s, giving 7 + 244 + 4 = 255, an odd length.
  std::string cut = storedUploadName("094502", wide + wide + ".png", 1);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.size() % 2, 1u) << cut;  // "094502-" + whole "é"s + ".png"
  EXPECT_EQ(cut.substr(cut.size() - 4), ".png");
  // A dot far from the end is no extension.
  EXPECT_LE(storedUploadName("094502", "a." + std::string(300, 'b'), 2).size(), 255u);
}

// A fixed local time; tm_isdst -1 lets mktime decide daylight saving, so `now` yields the stamp
// "094502".
std::tm at(int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = 2024 - 1900, t.tm_mon = 2, t.tm_mday = 1;
  t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second, t.tm_isdst = -1;
  return t;
}

// Saving nothing creates no folder. Within one call, the second "image.png" takes copy 2.
TEST(SaveUploads, KeepsEveryFileAndNamesWhereItWent) {
  TempHome home;
  std::tm local = at(9, 45, 2);
  SystemTime now = std::chrono::system_clock::from_time_t(std::mktime(&local));

  EXPECT_TRUE(saveUploads({}, home.path(), now).empty());
  EXPECT_FALSE(home.exists(".qel-uploads"));

  // A link planted where the first copy would go is left alone.
  ASSERT_TRUE(home.makeDir(".qel-uploads"));
  // The link occupies the first name for notes.txt, so exclusive creation reports it as taken and
  // copy 2 is used; "victim" stays absent because the link is never followed.
  ASSERT_EQ(::symlink(home.path("victim").c_str(), home.path(".qel-uploads/094502-notes.txt").c_str()), 0);
  std::vector<std::string> lines = saveUploads(
      {{"image.png", "one"}, {"image.png", "two!"}, {"my photo (1).PNG", "abc"}, {"dir/notes.txt", "n"}},
      home.path(), now);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[attached file: .qel-uploads/094502-image.png (3 bytes), an image: view it with qel pull-img "
                       ".qel-uploads/094502-image.png]",
                       "[attached file: .qel-uploads/094502-image-2.png (4 bytes), an image: view it with qel "
                       "pull-img .qel-uploads/094502-image-2.png]",
                       "[attached file: .qel-uploads/094502-my_photo_1_.PNG (3 bytes), an image: view it with qel "
                       "pull-img .qel-uploads/094502-my_photo_1_.PNG]",
                       "[attached file: .qel-uploads/094502-notes-2.txt (1 bytes)]",
                   }));
  EXPECT_EQ(home.read(".qel-uploads/094502-image.png"), "one");
  EXPECT_EQ(home.read(".qel-uploads/094502-image-2.png"), "two!");
  EXPECT_EQ(home.mode(".qel-uploads/094502-notes-2.txt"), 0644);
  EXPECT_FALSE(home.exists("victim"));

  // The same name in the same second of a later message takes the next number.
  EXPECT_EQ(saveUploads({{"image.png", "3"}}, home.path(), now)[0].substr(0, 45),
            "[attached file: .qel-uploads/094502-image-3.p");
}

TEST(SaveUploads, SaysWhenAFileCannotBeStored) {
  TempHome home;
  // A plain file where the folder should be makes makeDirs fail silently; the failure then appears
  // in the file's own line.
  ASSERT_TRUE(home.write(".qel-uploads", "a file where the folder should be"));
  std::vector<std::string> lines = saveUploads({{"a b.txt", "x"}}, home.path());
  ASSERT_EQ(lines.size(), 1u);
  // The real clock is used here, so only the start and the end of the line are checked, not the
  // stamp.
  EXPECT_TRUE(lines[0].starts_with("[attachment a_b.txt could not be saved: create " + home.path(".qel-uploads/")))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with("-a_b.txt: not a directory]")) << lines[0];
}

}  // namespace
}  // namespace qel
