/*
 * Tests the edit operation's pure parts and the write and edit operations run on real files.
 * Table-driven cases pin the block grammar and its error messages in parseEdit, whole-line removal
 * in replaceExact, indent detection and conversion, and whitespace-tolerant matching in
 * replaceFuzzy. FileOpsTest gives each test a fresh TempHome folder, with helpers to put, read,
 * stat and list files. Its tests call write() and edit() end to end and check the output text,
 * exit codes, file modes and links. They also check that a failed request leaves both the file and
 * the folder listing unchanged.
 */
#include "ops/edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ops/write.h"
#include "sys/text.h"
#include "temp_home.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// Builds one well-formed block that ends with a newline, so concatenated calls give back-to-back
// blocks; block("d", "") has one empty NEW line, which parses as an empty newText.
std::string block(const std::string& oldText, const std::string& newText) {
  return "<<<<<<< OLD\n" + oldText + "\n=======\n" + newText + "\n>>>>>>> NEW\n";
}

TEST(ParseEdit, ReadsBlocksAndReportsGrammarErrors) {
  struct Case {
    std::string text;
    std::vector<EditBlock> blocks;
    std::string error;
  };
  const std::string bare = "a block contains a bare ======= line; use write instead";
  // An empty error means the text must parse into exactly these blocks. Markers count only as
  // whole lines, so a trailing space or a carriage return after a marker leaves it plain text.
  // Sections drop only their final newline: two empty NEW lines give "\n". Once OLD has its
  // "=======", a second one is refused as bare.
  const Case cases[] = {
      {"<<<<<<< OLD\na\n=======\nb\n>>>>>>> NEW", {{"a", "b"}}, ""},
      {"intro\n<<<<<<< OLD\na\nb\n=======\nc\n>>>>>>> NEW\nbetween\n" + block("d", "") + "after\n",
       {{"a\nb", "c"}, {"d", ""}}, ""},
      {"<<<<<<< OLD\n=======\n>>>>>>> NEW\n", {{"", ""}}, ""},
      {"<<<<<<< OLD\n\n=======\n\n\n>>>>>>> NEW\n", {{"", "\n"}}, ""},
      // Markers inside OLD and an opening marker inside NEW are text.
      {"<<<<<<< OLD\n<<<<<<< OLD\n>>>>>>> NEW\n=======\n<<<<<<< OLD\n>>>>>>> NEW",
       {{"<<<<<<< OLD\n>>>>>>> NEW", "<<<<<<< OLD"}}, ""},
      {"", {}, "no edit blocks found"},
      {"just words\n", {}, "no edit blocks found"},
      {"<<<<<<< OLD\r\na\r\n=======\r\nb\r\n>>>>>>> NEW\r\n", {}, "no edit blocks found"},
      {"<<<<<<< OLD \na\n=======\nb\n>>>>>>> NEW\n", {}, "no edit blocks found"},
      {"<<<<<<< OLD", {}, "unterminated edit block"},
      {"<<<<<<< OLD\na\n", {}, "unterminated edit block"},
      {"<<<<<<< OLD\na\n=======\nb\n", {}, "unterminated edit block"},
      {"<<<<<<< OLD\na\n=======\nb\n>>>>>>> NEW \n", {}, "unterminated edit block"},
      {block("a", "b") + "<<<<<<< OLD\nc\n", {}, "unterminated edit block"},
      {"<<<<<<< OLD\na\n=======\nb\n=======\nc\n>>>>>>> NEW\n", {}, bare},
      {"<<<<<<< OLD\na\n=======\n=======\n", {}, bare},
  };
  for (const Case& c : cases) {
    Result<std::vector<EditBlock>> r = parseEdit(c.text);
    // ASSERT rather than EXPECT, because r.status() is compared next and a parse that wrongly
    // succeeded would make that comparison meaningless.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.status().message(), c.error) << c.text;
      continue;
    }
    // These asserts guard what follows: *r is dereferenced only after success, and the size check
    // keeps the index loop in range for both vectors.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
    ASSERT_EQ(r->size(), c.blocks.size()) << c.text;
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      EXPECT_EQ((*r)[i].oldText, c.blocks[i].oldText) << c.text;
      EXPECT_EQ((*r)[i].newText, c.blocks[i].newText) << c.text;
    }
  }
}

TEST(ReplaceExact, ReplacesAndRemovesWholeLines) {
  struct Case {
    std::string content, oldText, newText;
    bool all;
    std::string want;
  };
  // With an empty NEW, a match whose line is otherwise blank loses its line break too; tab, CR,
  // U+3000 and U+00A0 all count as blank. "one two\n" keeps "one \n" because "one " is not blank.
  // With all set, "aa" becomes "aaaa": the search goes on after the inserted text.
  const Case cases[] = {
      {"a b a", "a", "x", false, "x b a"},
      {"a b a", "a", "x", true, "x b x"},
      {"aa", "a", "aa", true, "aaaa"},  // NEW is never searched again
      {"abc", "zz", "y", true, "abc"},
      {"one\ntwo\nthree\n", "two", "", false, "one\nthree\n"},
      {"one\n  two \t\nthree", "two", "", false, "one\nthree"},
      {"one two\n", "two", "", false, "one \n"},
      {"one\ntwo", "two", "", false, "one\n"},
      {"two\n", "two", "", false, ""},
      {"a\nb\nc\n", "b\n", "", false, "a\nc\n"},
      {"x\nx\nx\n", "x", "", true, ""},
      {"x\nx\nx\n", "x", "", false, "x\nx\n"},
      {"a\n\u3000two\u00a0\nb", "two", "", false, "a\nb"},
      {"a a\n", "a", "", true, ""},  // the second removal sees a line of blanks
      {"a a\n", "a", "", false, " a\n"},
      {"k: 1\nk: 1 # keep\n", "k: 1", "", true, " # keep\n"},
      {"a\r\nb\r\n", "a", "", false, "b\r\n"},  // a carriage return is white space
      // Removing the first "#" joins two bytes into a no-break space: the line is then blank.
      {"a\n\xc2#\xa0#\xc2\xa0\nb", "#", "", true, "a\nb"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(replaceExact(c.content, c.oldText, c.newText, c.all), c.want) << c.content << " / " << c.oldText;
}

TEST(Indent, FirstIndentSkipsBlankLines) {
  // The first two lines are blank and are skipped, so the indent comes from "\t  x"; the later "
  // y" is never looked at.
  std::vector<std::string_view> lines = {"", " \t ", "\t  x", "    y"};
  Indent in = firstIndent(lines);
  EXPECT_TRUE(in.found);
  EXPECT_EQ(in.indent, "\t  ");
  std::vector<std::string_view> blank = {"", "  "};
  EXPECT_FALSE(firstIndent(blank).found);
  EXPECT_EQ(firstIndent(blank).indent, "");
  // An empty span behaves like all-blank lines: found stays false.
  EXPECT_FALSE(firstIndent({}).found);
}

TEST(Indent, ConvertIndentFollowsTheTarget) {
  struct Case {
    std::string line, extra, target, want;
  };
  // A tab target turns each four spaces into a tab, so six spaces become "\t  ". Three spaces stay
  // as they are even under "  \t", being fewer than four. A space target expands "\t \t" to 4+1+4
  // = 9 spaces. An empty target or an empty extra changes nothing.
  const Case cases[] = {
      {"    x", "    ", "\t", "\tx"},
      {"      x", "      ", "\t", "\t  x"},
      {"   x", "   ", "  \t", "   x"},
      {"\tx", "\t", "  ", "    x"},
      {"\t \tx", "\t \t", " ", "         x"},
      {"\tx", "\t", "\t", "\tx"},
      {"  x", "  ", "  ", "  x"},
      {"\tx", "\t", "", "\tx"},
      {"x", "", "\t", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(convertIndent(c.line, c.extra, c.target), c.want) << c.line;
}

TEST(ReplaceFuzzy, MatchesIgnoringBlanksAndReindents) {
  struct Case {
    std::string content, oldText, newText;
    bool all;
    std::string want;
    int count;
    std::string error;
  };
  // The trailing newline of OLD "foo\n" adds an empty last line that must match a line of the
  // file. "x\nfoo\n" has that empty line after foo, while "x\nfoo" does not, so only the first
  // matches. With all set, "a\na" finds one window in three "a" lines, not two overlapping ones.
  const Case cases[] = {
      // OLD by four spaces, file by a tab: eight spaces become two tabs.
      {"\tif x {\n\t\tfoo()\n\t}\n", "    if x {\n        foo()\n    }", "    if x {\n        bar()\n    }", false,
       "\tif x {\n\t\tbar()\n\t}\n", 1, ""},
      // OLD by a tab, file by two spaces: two tabs become two spaces and four spaces.
      {"  a\n  b\n", "\ta  \n\tb", "\ta\n\t\tc", false, "  a\n      c\n", 1, ""},
      // Blank NEW lines and lines indented less than OLD stay as written.
      {"x\n    a\ny", "  a", "  b\n\n c\n   \n  d", false, "x\n    b\n\n c\n   \n    d\ny", 1, ""},
      {"a\n  foo\nb", "foo ", "", false, "a\nb", 1, ""},
      {"x\nfoo\n", "foo\n", "bar\n", false, "x\nbar\n", 1, ""},
      {"x\nfoo", "foo\n", "bar", false, "", 0, "OLD text not found"},
      {" a\nb\n a\n", "a ", "c", false, "", 0,
       "OLD text matches 2 places after ignoring whitespace; add context or use -all"},
      {" a\nb\n\ta\n", "a ", "c", true, " c\nb\n\tc\n", 2, ""},
      {"a\na\na\n", "a\na", "b", true, "b\na\n", 1, ""},  // windows never overlap
      {"\u3000k\n", "k", "v", false, "v\n", 1, ""},  // Unicode blanks are no indent
  };
  for (const Case& c : cases) {
    Result<FuzzyReplaced> r = replaceFuzzy(c.content, c.oldText, c.newText, c.all);
    // For an expected failure only the message is compared; content and count are not checked.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(r.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.content << ": " << r.status().message();
    EXPECT_EQ(r->content, c.want) << c.content;
    EXPECT_EQ(r->count, c.count) << c.content;
  }
}

// A working folder for one test, removed afterwards.
class FileOpsTest : public ::testing::Test {
 protected:
  // The cached folder path is passed as the working folder to write() and edit().
  void SetUp() override { dir_ = temp_.path(); }

  std::string put(const std::string& name, const std::string& data) {
    // EXPECT, not ASSERT: a failed write is reported, but the returned absolute path still lets
    // the test go on.
    EXPECT_TRUE(temp_.write(name, data)) << name;
    return temp_.path(name);
  }
  // A missing file reads as "", so get() alone cannot tell a missing file from an empty one.
  std::string get(const std::string& name) { return temp_.read(name).value_or(""); }
  mode_t mode(const std::string& name) { return temp_.mode(name).value_or(0); }
  // Names in the folder, to see that no temporary file stays behind.
  std::vector<std::string> names(const std::string& sub = "") {
    std::vector<std::string> out;
    // The listing is sorted because directory_iterator gives no fixed order.
    for (const auto& e : fs::directory_iterator(dir_ + "/" + sub)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempHome temp_;
  std::string dir_;
};

// The line count is the number of newlines: "x\ny" reports 1 line and 3 bytes.
TEST_F(FileOpsTest, WriteCreatesFoldersAndCountsLinesAndBytes) {
  OpResult r = write({"a/b/c.txt"}, "x\ny", dir_);
  EXPECT_EQ(r.output, "created " + dir_ + "/a/b/c.txt (1 lines, 3 bytes)");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(get("a/b/c.txt"), "x\ny");
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; the expected
  // modes 0755 and 0644 are masked by it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_EQ(mode("a/b/c.txt"), 0644 & ~mask);
  EXPECT_EQ(write({"a/b/c.txt"}, "", dir_).output, "updated " + dir_ + "/a/b/c.txt (0 lines, 0 bytes)");
  EXPECT_EQ(get("a/b/c.txt"), "");
  EXPECT_EQ(names("a/b"), std::vector<std::string>{"c.txt"});
}

// Usage errors give exit code 2 and system errors give 1, with the failing call and the path in
// the message.
TEST_F(FileOpsTest, WriteReportsUsageAndSystemErrors) {
  EXPECT_EQ(write({}, "x", dir_).output, "usage: write <path>");
  EXPECT_EQ(write({}, "x", dir_).exitCode, 2);
  EXPECT_EQ(write({"a", "b"}, "x", dir_).exitCode, 2);
  put("file", "x");
  OpResult under = write({"file/sub/x"}, "y", dir_);
  EXPECT_EQ(under.exitCode, 1);
  EXPECT_EQ(under.output, "mkdir " + dir_ + "/file: not a directory");
  fs::create_directory(dir_ + "/d");
  OpResult folder = write({"d"}, "y", dir_);
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_EQ(folder.output, "open " + dir_ + "/d: is a directory");
}

TEST_F(FileOpsTest, ReplacingKeepsModeSymlinksAndHardLinks) {
  put("m.sh", "old\n");
  ASSERT_EQ(::chmod((dir_ + "/m.sh").c_str(), 0751), 0);
  // Replacing the contents keeps the file's mode: 0751 stays 0751, not 0644 minus the umask.
  EXPECT_EQ(write({"m.sh"}, "new\n", dir_).exitCode, 0);
  EXPECT_EQ(mode("m.sh"), 0751u);

  put("real/t.txt", "one\n");
  fs::create_directories(dir_ + "/ln");
  fs::create_symlink("../real/t.txt", dir_ + "/ln/l2.txt");
  EXPECT_EQ(edit({"ln/l2.txt"}, block("one", "two"), dir_).exitCode, 0);
  EXPECT_TRUE(fs::is_symlink(dir_ + "/ln/l2.txt"));
  EXPECT_EQ(get("real/t.txt"), "two\n");
  // Editing through a link changes the target, and the link stays a link. The listing of "real"
  // shows that nothing extra is left beside the target.
  EXPECT_EQ(names("real"), std::vector<std::string>{"t.txt"});

  // A link to nothing yet: the file appears where it points.
  fs::create_symlink("made.txt", dir_ + "/dangling");
  // "z" has no newline, so it counts as 0 lines and 1 byte.
  EXPECT_EQ(write({"dangling"}, "z", dir_).output, "created " + dir_ + "/dangling (0 lines, 1 bytes)");
  EXPECT_TRUE(fs::is_symlink(dir_ + "/dangling"));
  EXPECT_EQ(get("made.txt"), "z");

  // Two names for one file: written in place, so both see the change.
  put("h1", "a\n");
  ASSERT_EQ(::link((dir_ + "/h1").c_str(), (dir_ + "/h2").c_str()), 0);
  // The shared inode is checked after the edit: if the file were swapped for a new one, h2 would
  // keep "a\n".
  EXPECT_EQ(edit({"h1"}, block("a", "b"), dir_).exitCode, 0);
  EXPECT_EQ(get("h2"), "b\n");
  EXPECT_TRUE(fs::equivalent(dir_ + "/h1", dir_ + "/h2"));
}

TEST_F(FileOpsTest, EditAppliesAllBlocksOrNone) {
  put("f", "alpha\nbeta\nalpha\n");
  const std::string before = "alpha\nbeta\nalpha\n";
  struct Case {
    std::vector<std::string> args;
    std::string blocks;
    std::string output;
    int exit;
  };
  const std::string p = dir_ + "/f";
  // Match failures give exit code 1 and name the block, while grammar and usage failures give 2.
  // An OLD of only blanks counts as empty. For "missing" the open error is reported even though
  // "garbage" holds no block, so the file is opened before the blocks are read. The check after
  // each case shows that every failure leaves f unchanged.
  const Case failures[] = {
      {{"f"}, block("alpha", "x"), "block 1: OLD text matches 2 places; add context or use -all; nothing changed", 1},
      {{"f"}, block("beta", "b") + block("gamma", "g"), "block 2: OLD text not found; nothing changed", 1},
      {{"f"}, block("beta", "b") + block(" \t", "g"), "block 2: OLD is empty; nothing changed", 1},
      {{"f"}, "<<<<<<< OLD\n\n=======\nx\n>>>>>>> NEW\n", "block 1: OLD is empty; nothing changed", 1},
      {{"f"}, block("beta", "b") + block("alpha ", "x"),
       "block 2: OLD text matches 2 places after ignoring whitespace; add context or use -all; nothing changed", 1},
      {{"f"}, "no blocks", "no edit blocks found", 2},
      {{"f"}, "<<<<<<< OLD\nbeta\n=======\n", "unterminated edit block", 2},
      {{}, block("a", "b"), "usage: edit <path> [-all]", 2},
      {{"-all"}, block("a", "b"), "usage: edit <path> [-all]", 2},
      {{""}, block("a", "b"), "usage: edit <path> [-all]", 2},
      {{"missing"}, "garbage", "open " + dir_ + "/missing: no such file or directory", 1},
  };
  for (const Case& c : failures) {
    OpResult r = edit(c.args, c.blocks, dir_);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exitCode, c.exit) << c.output;
    EXPECT_EQ(get("f"), before);
  }
  EXPECT_EQ(names(), std::vector<std::string>{"f"});

  // -all can come before the path; the summary counts blocks and replacements separately.
  OpResult all = edit({"-all", "f"}, block("alpha", "omega"), dir_);
  EXPECT_EQ(all.output, "edited " + p + ": 1 block(s), 2 replacement(s)");
  EXPECT_EQ(get("f"), "omega\nbeta\nomega\n");
  // The second block finds what the first one made; the path is the last argument.
  OpResult chained = edit({"ignored", "f"}, block("beta", "gamma") + block("gamma\nomega", "delta"), dir_);
  EXPECT_EQ(chained.output, "edited " + p + ": 2 block(s), 2 replacement(s)");
  EXPECT_EQ(get("f"), "omega\ndelta\n");
}

// Thousands of replacements are written as thousands of parts, more than one
// system call takes.
TEST_F(FileOpsTest, EditWritesManyPartsInOrder) {
  std::string before, after;
  // Each of 5000 lines holds one "x", so -all gives 5000 replacements.
  for (int i = 0; i < 5000; ++i) {
    before += concat({"x", std::to_string(i), "\n"});
    after += "yy" + std::to_string(i) + "\n";
  }
  put("many", before);
  OpResult r = edit({"many", "-all"}, block("x", "yy"), dir_);
  EXPECT_EQ(r.output, "edited " + dir_ + "/many: 1 block(s), 5000 replacement(s)");
  EXPECT_EQ(get("many"), after);
}

TEST_F(FileOpsTest, EditNotesAWhitespaceTolerantMatch) {
  put("g.go", "func f() {\n\treturn 1\n}\n");
  // OLD "    return 1  " matches "\treturn 1" only once blanks are ignored. NEW's four-space steps
  // then become tabs: eight spaces become two tabs.
  OpResult r = edit({"g.go"}, block("    return 1  ", "    if x {\n        return 2\n    }"), dir_);
  EXPECT_EQ(r.output, "edited " + dir_ + "/g.go: 1 block(s), 1 replacement(s)\n" +
                          "block 1 matched ignoring leading/trailing whitespace; NEW re-indented to the file's style, "
                          "check with read");
  EXPECT_EQ(get("g.go"), "func f() {\n\tif x {\n\t\treturn 2\n\t}\n}\n");
}

TEST_F(FileOpsTest, EditKeepsBytesItDoesNotTouch) {
  std::string crlf = "a\r\nb\r\n";
  put("crlf", crlf);
  EXPECT_EQ(edit({"crlf"}, block("b", "c"), dir_).exitCode, 0);
  EXPECT_EQ(get("crlf"), "a\r\nc\r\n");
  // The length 11 is given explicitly because the string starts with a NUL byte, which would end a
  // C string.
  std::string binary("\x00\xff\xfe\nkey=1\n\x80", 11);
  put("bin", binary);
  EXPECT_EQ(edit({"bin"}, block("key=1", "key=2"), dir_).exitCode, 0);
  EXPECT_EQ(get("bin"), std::string("\x00\xff\xfe\nkey=2\n\x80", 11));
  put("nofinal", "x\ny");
  // "y" is a whole last line with no newline after it, so removing it leaves "x\n".
  EXPECT_EQ(edit({"nofinal"}, block("y", ""), dir_).exitCode, 0);
  EXPECT_EQ(get("nofinal"), "x\n");
  put("empty", "");
  EXPECT_EQ(edit({"empty"}, block("y", "z"), dir_).output, "block 1: OLD text not found; nothing changed");
  put("sp ace/a:b", "k\n");
  EXPECT_EQ(edit({"sp ace/a:b"}, block("k", "v"), dir_).exitCode, 0);
  EXPECT_EQ(get("sp ace/a:b"), "v\n");
  fs::create_directory(dir_ + "/folder");
  OpResult d = edit({"folder"}, block("k", "v"), dir_);
  // A folder fails at the read step, with exit code 1.
  EXPECT_EQ(d.output, "read " + dir_ + "/folder: is a directory");
  EXPECT_EQ(d.exitCode, 1);
}

}  // namespace
}  // namespace qel
