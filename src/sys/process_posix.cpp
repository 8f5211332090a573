#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sys/process.h"

extern char** environ;

namespace qel {
namespace {

// Owns the spawn attributes and file actions for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    attrOk_ = posix_spawnattr_init(&attr_) == 0;
    actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attrOk_) posix_spawnattr_destroy(&attr_);
    if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  bool ok() const { return attrOk_ && actionsOk_; }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;

 private:
  bool attrOk_ = false;
  bool actionsOk_ = false;
};

// A pipe whose ends are both close-on-exec.
int makePipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#endif
}

// A descriptor that is 0, 1 or 2 would be overwritten by the child's own
// standard streams before it is copied there; move it above them first.
int aboveStandard(int fd) {
  if (fd > 2) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

Status configure(SpawnSetup& s, const Command& command, int outFd) {
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.group == Command::Group::kNewGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr_, 0);
  } else if (command.group == Command::Group::kNewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
#ifdef __APPLE__
  // Nothing but what the file actions set up is inherited.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  // Every catchable signal back to its default (SIGPIPE is ignored in the host,
  // and an ignored disposition survives exec), and nothing blocked.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  if (posix_spawnattr_setsigdefault(&s.attr_, &all) != 0 || posix_spawnattr_setsigmask(&s.attr_, &none) != 0 ||
      posix_spawnattr_setflags(&s.attr_, flags) != 0) {
    return Status(Code::kInternal, "spawn attributes");
  }

  int rc = posix_spawn_file_actions_addopen(&s.actions_, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    if (outFd >= 0) {
      rc = posix_spawn_file_actions_adddup2(&s.actions_, outFd, 1);
    } else {
      rc = posix_spawn_file_actions_addopen(&s.actions_, 1, "/dev/null", O_WRONLY, 0);
    }
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions_, 1, 2);
  if (rc == 0 && !command.dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&s.actions_, command.dir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors opened by other threads without close-on-exec (libraries do
  // that) must not reach the child either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions_, 3);
#endif
  if (rc != 0) return errnoStatus("spawn setup", rc);
  return Status::Ok();
}

}  // namespace

Result<Child> spawnProcess(const Command& command, const Output& output) {
  if (command.argv.empty()) return Status(Code::kInvalidArgument, "start: no program");
  for (const std::string& arg : command.argv) {
    // exec would end the argument at the byte and run something else than asked.
    if (arg.find('\0') != std::string::npos) return Status(Code::kInvalidArgument, "start: an argument holds a NUL byte");
  }
  const std::string& program = command.argv[0];

  int pipeFds[2] = {-1, -1};
  int outFd = -1;
  int movedFd = -1;  // a copy made by aboveStandard, closed here
  if (output.kind == Output::Kind::kPipe) {
    if (makePipe(pipeFds) != 0) return errnoStatus("pipe", errno);
    outFd = pipeFds[1];
  } else if (output.kind == Output::Kind::kFd) {
    outFd = output.fd;
  }
  if (outFd >= 0 && outFd <= 2) {
    movedFd = aboveStandard(outFd);
    if (movedFd < 0) {
      int err = errno;
      closeFd(pipeFds[0]);
      closeFd(pipeFds[1]);
      return errnoStatus("dup", err);
    }
    outFd = movedFd;
  }
#ifdef __linux__
  // A larger pipe means fewer wake-ups when a command writes a lot; the system
  // may refuse, which changes nothing else.
  if (output.kind == Output::Kind::kPipe) ::fcntl(pipeFds[1], F_SETPIPE_SZ, 1 << 20);
#endif

  std::vector<char*> argv;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.env) {
    for (const std::string& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** env = command.env ? envp.data() : environ;

  Status setupStatus(Code::kInternal, "spawn setup");
  pid_t pid = -1;
  int rc = 0;
  {
    SpawnSetup setup;
    if (setup.ok()) setupStatus = configure(setup, command, outFd);
    if (setupStatus.ok()) {
      rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), env)
               : posix_spawn(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(), env);
    }
  }
  closeFd(pipeFds[1]);
  if (movedFd >= 0 && movedFd != pipeFds[1]) closeFd(movedFd);
  if (!setupStatus.ok() || rc != 0) {
    closeFd(pipeFds[0]);
    if (!setupStatus.ok()) return setupStatus;
    // A missing working folder fails the same way as a missing program; say which.
    struct stat st;
    if (rc == ENOENT && !command.dir.empty() && ::stat(command.dir.c_str(), &st) != 0) {
      return errnoStatus("chdir " + command.dir, errno);
    }
    return errnoStatus("start " + program, rc);
  }
  return Child{pid, pipeFds[0]};
}

Status awaitExit(pid_t pid) {
  siginfo_t info;
  for (;;) {
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return Status::Ok();
    if (errno != EINTR) return errnoStatus("wait", errno);
  }
}

Result<int> reapChild(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return errnoStatus("wait", errno);
  }
}

bool signalGroup(pid_t pgid, int sig) { return pgid > 0 && ::kill(-pgid, sig) == 0; }

bool signalProcess(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

ssize_t readWithin(int fd, char* buf, size_t size, int timeoutMs) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -2;
    }
    if (n == 0) return -1;
    ssize_t got = ::read(fd, buf, size);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -2;
    }
    return got;
  }
}

Result<int> createOutputFile(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errnoStatus("open " + path, errno);
  return fd;
}

namespace {

// Marks every descriptor from `lowest` on close-on-exec: libraries open some
// without it (libcurl's kept connections and wake-up pairs), and those must
// not pass into a program run in this one's place.
void closeOnExecFrom(int lowest) {
  DIR* d = ::opendir("/dev/fd");
  if (!d) return;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);  // "." and ".." read as 0
    if (fd >= lowest && fd != own) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
  ::closedir(d);
}

}  // namespace

Status replaceProcess(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  closeOnExecFrom(3);
  // The new program starts as any program does, with SIGPIPE at its default.
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(path.c_str(), args.data());
  int err = errno;
  ::signal(SIGPIPE, SIG_IGN);
  return errnoStatus("exec " + path, err);
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace qel
