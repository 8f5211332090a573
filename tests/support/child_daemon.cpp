/*
 * Starts, reaps and stops server processes that a test runs as children, and finds and probes
 * loopback ports. startChild forks, points the child's standard input at /dev/null and its output
 * at the log, gives it its own process group and an empty signal mask, may switch it to another
 * user, arms the parent-death signal and execs. runToEnd and stopChild reap what it started.
 * freePort picks a port the kernel has just handed out, and acceptsConnections tells when
 * something listens there.
 */
#include "child_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace qel::testing {

bool unprivilegedIds(uid_t& uid, gid_t& gid) {
  if (geteuid() != 0) {
    uid = geteuid();
    gid = getegid();
    return true;
  }
  passwd* nobody = getpwnam("nobody");
  // As root, a "nobody" entry with uid 0 is refused, since switching to it would not lower
  // privilege.
  if (!nobody || nobody->pw_uid == 0) return false;
  uid = nobody->pw_uid;
  gid = nobody->pw_gid;
  return true;
}

pid_t startChild(const ChildCommand& command) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (command.unprivileged && !unprivilegedIds(uid, gid)) return -1;
  std::vector<char*> args;
  // The pointers are built before fork so the child only reads them; they point into command.argv.
  for (const std::string& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before fork so the child can compare getppid() with it once the death signal is armed.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only async-signal-safe calls from here on.
  int log = open(command.logFile.empty() ? "/dev/null" : command.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  int null = open("/dev/null", O_RDONLY);
  // 126 marks a setup failure in the child and 127 a failed exec; runToEnd returns either as an
  // ordinary exit code.
  if (log < 0 || null < 0) _exit(126);
  dup2(null, 0);
  dup2(log, 1);
  dup2(log, 2);
  setpgid(0, 0);  // the test's terminal signals are not the server's
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (command.unprivileged && geteuid() == 0) {
    // Groups go first and setgid before setuid, because after setuid the process may no longer
    // change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
  }
  // After the change of user, which clears it; kept across exec.
  if (command.deathSignal) {
    prctl(PR_SET_PDEATHSIG, command.deathSignal);
    // If the parent died before the signal was armed, no signal would ever come, so the child
    // leaves at once.
    if (getppid() != parent) _exit(1);
  }
  execv(args[0], args.data());
  _exit(127);
}

int runToEnd(const ChildCommand& command) {
  pid_t pid = startChild(command);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  // A child ended by a signal gives -1, the same as a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool stopChild(pid_t pid, int sig, std::chrono::milliseconds timeout) {
  // A pid of 0 or less means startChild gave -1; kill with such a pid would reach a whole group or
  // every process.
  if (pid <= 0) return true;
  kill(pid, sig);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(pause);  // polling the child's end, with a growing step
    // Steps of 1, 2, 4, 8, 16, 32, then 50 ms each.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // Past the bound the child is killed and reaped without a limit, so no zombie remains.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return false;
}

int freePort() {
  // Binding to port 0 lets the kernel choose; the socket is closed again, and 0 is returned when
  // any step fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

bool acceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace qel::testing
