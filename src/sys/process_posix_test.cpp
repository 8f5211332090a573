#include "sys/process.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

// A restart after an update replaces the program; what it had open (kept
// relay connections among them, opened by libcurl without close-on-exec)
// stays with the old one.
TEST(ReplaceProcess, TheNewProgramGetsOnlyTheStandardDescriptors) {
  int inherited[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, inherited), 0);  // deliberately not close-on-exec
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    std::string probe = "for fd in " + std::to_string(inherited[0]) + " " + std::to_string(inherited[1]) +
                        "; do [ -e /dev/fd/$fd ] && echo open $fd; done; echo done";
    (void)replaceProcess("/bin/sh", {"sh", "-c", probe});
    _exit(127);
  }
  close(out[1]);
  std::string said;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(said, "done\n");
  close(inherited[0]);
  close(inherited[1]);
}

}  // namespace
}  // namespace qel
