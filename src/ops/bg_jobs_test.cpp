/*
 * Tests for the background job helpers: tailText and tail choose the last lines of a text or a
 * file, logName and startBG give each job a log of its own, and a start whose log cannot be opened
 * reports the system error. The job test waits for the end callback on the job's waiter thread,
 * guarded by a mutex and condition variable, before it checks the log and the completion note.
 */
#include "ops/bg_jobs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>

#include "ops/shell.h"
#include "sys/files.h"
#include "temp_home.h"

namespace qel {
namespace {

// Trailing breaks go before counting, n of 0 gives "", and with fewer than n lines the whole text
// stays, so "\nx" keeps its leading break.
TEST(TailText, LastLinesWithoutTrailingBreaks) {
  struct Case {
    std::string text;
    int n;
    std::string want;
  } cases[] = {
      {"", 20, ""},
      {"\n\n\n", 20, ""},
      {"a\nb\nc\n", 20, "a\nb\nc"},
      {"a\nb\nc\n\n\n", 2, "b\nc"},
      {"a\nb\nc", 1, "c"},
      {"a\n\nb\n", 2, "\nb"},  // inner empty lines count
      {"a\nb", 0, ""},
      {"\nx", 5, "\nx"},
  };
  for (const Case& c : cases) EXPECT_EQ(tailText(c.text, c.n), c.want) << ::testing::PrintToString(c.text);
}

// Each test gets a fresh temporary folder; write puts the text at dir_/log in binary mode, so line
// breaks stay exactly as given.
class BgJobsDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }
  std::string write(const std::string& text) {
    std::string path = dir_ + "/log";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testing::TempHome temp_;
  std::string dir_;
};

// Each 200000-byte run is wider than the first 64 KiB window read from the end, so the later cases
// make tail widen its window until the lines it needs are in.
TEST_F(BgJobsDir, ReadsOnlyAsFarBackAsTheLinesGo) {
  // Longer than the first window read from the end, with the lines far apart.
  std::string big(200000, 'x');
  std::string path = write("first\n" + big + "\nsecond\n" + big + "\nthird\n\n");
  EXPECT_EQ(tail(path, 2), big + "\nthird");
  EXPECT_EQ(tail(path, 4), big + "\nsecond\n" + big + "\nthird");
  EXPECT_EQ(tail(path, 20), "first\n" + big + "\nsecond\n" + big + "\nthird");
}

// An unreadable file gives an empty text, not an error.
TEST_F(BgJobsDir, MissingFileIsEmpty) { EXPECT_EQ(tail(dir_ + "/none", 20), ""); }

// Taking the names of 5000 milliseconds from now means whatever millisecond startBG reads, its
// first name already exists, so exclusive creation has to move on to the -2 name.
TEST_F(BgJobsDir, JobsOfOneMillisecondGetLogsOfTheirOwn) {
  std::string logs = dir_ + "/logs";
  ASSERT_TRUE(makeDirs(logs, 0755).ok());
  // Every name of the next few seconds is taken already, as by a job started
  // in the same millisecond; none of them may be truncated.
  auto now = std::chrono::system_clock::now();
  for (int ms = 0; ms < 5000; ++ms) {
    std::ofstream(logs + "/" + logName(now + std::chrono::milliseconds(ms))) << "older job";
  }
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  // The callback counts ended jobs under mu, so the test can wait for the waiter thread before it
  // reads the log and the notes.
  BgJobs jobs([&] {
    std::lock_guard lock(mu);
    ++ended;
    cv.notify_all();
  });
  OpResult r = jobs.startBG(shellCommand("echo newer job", dir_), logs);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.output, m, std::regex("\nlog:  (\\S+)\n"))) << r.output;
  std::string log = m[1];
  // The -2 suffix shows the first name was taken and skipped, not reused.
  EXPECT_TRUE(std::regex_match(log, std::regex(".*/\\d{8}-\\d{6}\\.\\d{3}-2\\.log"))) << log;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ended == 1; }));
  }
  EXPECT_EQ(readFile(log).valueOr(""), "newer job\n");
  // Dropping "-2.log" (six characters) and adding ".log" gives the first name, whose older content
  // must be left as it was.
  EXPECT_EQ(readFile(log.substr(0, log.size() - 6) + ".log").valueOr(""), "older job");
  std::vector<std::string> notes = jobs.takeBGDone();
  ASSERT_EQ(notes.size(), 1u);
  // The note ends with the log path and then its tail: the job's single line without its trailing
  // break.
  EXPECT_EQ(notes[0].substr(notes[0].find(", log ")), ", log " + log + "\nnewer job");
}

// With a regular file as the parent, creating the log fails with "not a directory"; the message
// passes through with exit code 1 and no job is recorded.
TEST_F(BgJobsDir, UnopenableLogFailsWithTheSystemText) {
  std::ofstream(dir_ + "/file") << "x";
  BgJobs jobs;
  OpResult r = jobs.startBG(shellCommand("true", dir_), dir_ + "/file/logs");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.output.find(": not a directory") != std::string::npos) << r.output;
  EXPECT_TRUE(jobs.select(0).empty());
}

// A local time made with mktime (tm_isdst -1 lets it decide on daylight saving) plus 7 ms; tm_mon
// 2 is March.
TEST(LogName, LocalTimeToTheMillisecondWithACounterForLaterOnes) {
  struct tm t = {};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 9;
  t.tm_min = 45;
  t.tm_sec = 2;
  t.tm_isdst = -1;
  auto at = std::chrono::system_clock::from_time_t(mktime(&t)) + std::chrono::milliseconds(7);
  EXPECT_EQ(logName(at), "20250301-094502.007.log");
  EXPECT_EQ(logName(at, 2), "20250301-094502.007-2.log");
  // 999 more microseconds stay within the same millisecond, so the name cuts off rather than
  // rounds.
  EXPECT_EQ(logName(at + std::chrono::microseconds(999), 1), "20250301-094502.007.log");
}

}  // namespace
}  // namespace qel
