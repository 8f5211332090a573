// A light start: the programs' quick answers load none of the libraries they
// open on first use (libcurl and the thirty-odd libraries it brings,
// libcrypto, the image codecs); the first call that needs one loads it then
// (the other end-to-end tests make such calls all the time).
#include <gtest/gtest.h>

#include <string>

#include "host_process.h"
#include "temp_home.h"

namespace qel::testing {
namespace {

using namespace std::chrono_literals;

TEST(LightStart, QuickAnswersLoadNoLibraryOpenedOnFirstUse) {
  TempHome home;
  struct Case {
    std::string binary;
    std::string option;
    std::string answer;  // on standard output, else standard error
  };
  const Case cases[] = {
      {QEL_AGENT_BINARY, "-version", "qel "},
      {QEL_HOST_BINARY, "-version", "qel-host "},
      {QEL_HOST_BINARY, "-h", "-relay"},
  };
  for (const Case& c : cases) {
    // The dynamic loader names every library it opens on standard error.
    HostRun run = runHost({c.option}, {.home = home.path(), .env = {{"LD_DEBUG", "files"}}, .binary = c.binary});
    SCOPED_TRACE(c.binary + " " + c.option);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE((run.out + run.err).find(c.answer), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find("file=libc.so"), std::string::npos) << "no loader trace: " << run.err;
    for (const char* library : {"libcurl", "libcrypto", "libssl", "libcpp-httplib", "libpng", "libjpeg", "libwebp",
                                "libgif", "libstb"})
      EXPECT_EQ(run.err.find(std::string("file=") + library), std::string::npos) << library;
  }
}

}  // namespace
}  // namespace qel::testing
