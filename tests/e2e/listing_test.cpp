// `qel-host -list` over saved sessions, as the user sees it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "host_process.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

// One session file to create: name is the file stem under .qel-host/sessions and body is written
// as given, except that the first "@DIR@" becomes the listing folder.
struct Saved {
  std::string name;
  std::string body;
};

std::string session(const std::string& dir, const std::string& code = "C1") {
  std::string s = R"({"relay":"http://r","code":")" + code + R"(","host_token":"t")";
  if (!dir.empty()) s += R"(,"dir":")" + dir + R"(")";
  return s + "}";
}

// Lists in <home>/p/app with every saved file stamped 2026-03-04 05:06 local time.
std::string list(const std::vector<Saved>& saved, std::vector<std::string> extra = {}) {
  TempHome home;
  home.makeDir("p/app");
  for (const Saved& s : saved) {
    std::string body = s.body;
    // Only the first "@DIR@" is replaced; 5 is that marker's length.
    if (size_t at = body.find("@DIR@"); at != std::string::npos) body.replace(at, 5, home.path("p/app"));
    home.write(".qel-host/sessions/" + s.name + ".json", body, 0600);
    struct tm t = {};
    // tm_year counts from 1900 and tm_mon from zero, so these fields give the stamp named above;
    // tm_isdst -1 lets mktime decide daylight saving, so the local time shown matches line().
    t.tm_year = 126, t.tm_mon = 2, t.tm_mday = 4, t.tm_hour = 5, t.tm_min = 6, t.tm_isdst = -1;
    struct utimbuf times = {mktime(&t), mktime(&t)};
    // Access and modification times are both set to the same stamp, and utime's result is not
    // checked.
    utime(home.path(".qel-host/sessions/" + s.name + ".json").c_str(), &times);
  }
  std::vector<std::string> args{"-list"};
  args.insert(args.end(), extra.begin(), extra.end());
  // Running in p/app is what makes "this folder" the one @DIR@ names and app- the prefix the
  // listing strips.
  HostRun run = runHost(args, {.home = home.path(), .cwd = home.path("p/app")});
  EXPECT_EQ(run.exitCode, 0);
  return run.out;
}

// One listing line: the shown name padded to 28 code points, the code, the relay, the time.
std::string line(std::string shown, const std::string& code = "C1", const std::string& relay = "http://r") {
  size_t codePoints = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); "名前  (app-名前)" is 20 bytes
  // but 12 code points, so it gets 16 spaces.
  for (char ch : shown) codePoints += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  // Names of 28 code points or more get no padding and are not cut.
  if (codePoints < 28) shown.append(28 - codePoints, ' ');
  return shown + " code " + code + "  " + relay + "  saved 03-04 05:06\n";
}

const std::string kHint =
    "resume one with: qel-host <name>  (in this folder the prefix app- can be left out; plain qel-host resumes "
    "app-default)\n";

TEST(Listing, CasesAsTheUserSeesThem) {
  // "@DIR@" in a saved body stands for the folder the listing runs in.
  const std::string here = session("@DIR@");
  struct Case {
    const char* what;
    std::vector<Saved> saved;
    std::vector<std::string> extra;
    std::string expected;
  } cases[] = {
      {"nothing saved", {}, {}, "no saved sessions\n"},
      {"only the daemon", {{"_daemon", session("")}}, {}, "no saved sessions in this folder\n" + kHint},
      {"folder default", {{"app-default", here}}, {}, line("default  (app-default)") + kHint},
      {"another name in this folder", {{"work", here}}, {}, line("work") + kHint},
      {"same folder name elsewhere",
       {{"app-x", session("/q/app")}},
       {},
       "no saved sessions in this folder\n(1 session(s) of other folders: qel-host -list -all)\n" + kHint},
      {"no dir: matched by prefix",
       {{"app-y", session("")}, {"other-z", session("")}},
       {},
       line("y  (app-y)") + "(1 session(s) of other folders: qel-host -list -all)\n" + kHint},
      {"all folders, in name order",
       {{"zed", session("/z")}, {"app-x", session("/q/app")}},
       {"-all"},
       line("x  (app-x)") + line("zed") + kHint},
      {"not JSON", {{"app-bad", "{oops"}}, {}, line("bad  (app-bad)", "", "") + kHint},
      {"wide names pad by code points", {{"app-名前", here}}, {}, line("名前  (app-名前)") + kHint},
  };
  // Each case runs in a fresh TempHome inside list(), so no saved file leaks from one case to the
  // next.
  for (const Case& c : cases) EXPECT_EQ(list(c.saved, c.extra), c.expected) << c.what;
}

}  // namespace
}  // namespace qel::testing
