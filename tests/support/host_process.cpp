/*
 * Starts qel-host, or another binary, as a child with an adjusted environment and captures its
 * output on background threads. The constructor either spawns with pipes for the three standard
 * streams or, with options.pty, forks onto a pseudo-terminal. Either way a wake pipe is made, a
 * reader thread per output stream appends to out_ or err_, and a waiter thread records the exit
 * without reaping. Shared state sits under mu_ and each change notifies changed_, on which the
 * wait methods block up to their bounds. The destructor kills the group, reaps the host, then
 * wakes and joins the readers.
 */
#include "host_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace qel::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clips to the text's length, so a text shorter than the prefix compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// Variables that would make a test depend on the machine it runs on.
bool dropFromEnvironment(std::string_view name) {
  static const char* const kProxies[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                         "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
  if (name == "LANG" || name == "LANGUAGE" || startsWith(name, "LC_") || startsWith(name, "QEL_")) return true;
  for (const char* proxy : kProxies)
    if (name == proxy) return true;
  return false;
}

// A std::map lets later settings replace earlier ones and sorts the result by name. Inherited
// values come first, then HOME, QEL_NO_UPDATE and TERM, then options.env, so a test can override
// even those, e.g. {"TERM", "xterm"} wins over "dumb". Entries without '=' are skipped.
std::vector<std::string> childEnvironment(const HostOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (!dropFromEnvironment(name)) env[name] = std::string(entry.substr(eq + 1));
  }
  env["HOME"] = options.home;
  // Whole strings moved in: assigning a literal here makes GCC 12 at -O3 warn
  // falsely (-Wrestrict).
  env["QEL_NO_UPDATE"] = std::string("1");
  env["TERM"] = std::string("dumb");
  for (const auto& [name, value] : options.env) {
    if (value) env[name] = *value;
    else env.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  // Leaves -1 behind, so a second call closes nothing.
  fd = -1;
}

// A pipe whose ends are not inherited by children started elsewhere meanwhile.
bool makePipe(int fds[2]) {
#ifdef __linux__
  // pipe2 sets the flag atomically; the fallback leaves a moment between pipe and fcntl in which
  // another thread's child could inherit the ends.
  return pipe2(fds, O_CLOEXEC) == 0;
#else
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

void ignoreSigpipeOnce() {
  // Writing to the stdin of a host that has gone must fail, not kill the test.
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

std::vector<std::string> hostEnvironment(const HostOptions& options) { return childEnvironment(options); }

HostProcess::HostProcess(std::vector<std::string> args, HostOptions options) {
  ignoreSigpipeOnce();
  // The object then keeps pid_ -1 and starts no threads, which the destructor accepts.
  if (options.home.empty()) {
    ADD_FAILURE() << "HostProcess: options.home is required";
    return;
  }
  if (options.pty) {
    std::vector<std::string> argv = {options.binary};
    argv.insert(argv.end(), args.begin(), args.end());
    startOnPty(std::move(argv), childEnvironment(options), options);
    return;
  }
  int in[2], out[2], err[2], wake[2];
  if (!makePipe(in) || !makePipe(out) || !makePipe(err) || !makePipe(wake)) {
    ADD_FAILURE() << "HostProcess: pipe: " << std::strerror(errno);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // in[0], out[1] and err[1] become the child's 0, 1 and 2; the other ends stay here.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child starts with no blocked signals and default handling for the listed ones, whatever
  // the test process set, such as SIGPIPE ignored by ignoreSigpipeOnce.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  // Nothing else of ours reaches the child: not the relay's sockets, not the
  // pipes of other hosts started by other threads at the same moment.
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  // File actions run in order, so 0 to 2 are already in place when everything from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawn_file_actions_addchdir_np(&actions, (options.cwd.empty() ? options.home : options.cwd).c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so the destructor can end all of it
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> argv = {options.binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argvp;
  // argv and env must live until posix_spawn returns, since these pointers point into them.
  for (std::string& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, options.binary.c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends at once, so a reader sees end of file when the child and its
  // descendants close theirs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  // Every descriptor is closed and pid_ stays -1, so the destructor joins no threads.
  if (rc != 0) {
    ADD_FAILURE() << "HostProcess: cannot start " << options.binary << ": " << std::strerror(rc);
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
    return;
  }
  pid_ = pid;
  // Threads start only after pid_ and all descriptors are set, since they read them through this.
  outReader_ = std::thread([this] { readLoop(stdoutFd_, &out_, &outEnded_); });
  errReader_ = std::thread([this] { readLoop(stderrFd_, &err_, &errEnded_); });
  waiter_ = std::thread([this] { waitLoop(); });
}

HostProcess::~HostProcess() {
  // pid_ is positive only where the threads were started, so everything joined here exists.
  if (pid_ > 0) {
    // The host is at worst a zombie until waitpid below, so its group id cannot
    // have been reused: this reaches only the host and what it left in its group.
    kill(-pid_, SIGKILL);
    // The pid alone as well, which reaches the host even before it has a group of its own, as in
    // the pty child before setsid.
    kill(pid_, SIGKILL);
    // The waiter returns once the host has died; it is joined before waitpid because its waitid
    // needs the host unreaped.
    waiter_.join();
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A grandchild in another group may still hold the output pipes open.
    char byte = 1;
    while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
    outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }
  // Descriptors of a failed start are closed too, such as the pty master kept when fork failed.
  closeFd(ptyFd_);
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

// Both stdinFd_ and stdoutFd_ become dups of the master, so closeStdin closes only one copy and
// the terminal stays open through ptyFd_.
void HostProcess::startOnPty(std::vector<std::string> argv, std::vector<std::string> env, const HostOptions& options) {
  int master = -1, slave = -1, wake[2];
  winsize size{};
  // Values are cast to unsigned short, as winsize holds them.
  size.ws_row = static_cast<unsigned short>(options.rows);
  size.ws_col = static_cast<unsigned short>(options.columns);
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0 || !makePipe(wake)) {
    ADD_FAILURE() << "HostProcess: openpty: " << std::strerror(errno);
    return;
  }
  // So children started by other threads do not inherit the terminal.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Settings that a blunt reset of the terminal would lose: UTF-8 input, ^H as erase.
  termios settings;
  tcgetattr(slave, &settings);
  settings.c_iflag |= IUTF8;
  settings.c_cc[VERASE] = 8;
  tcsetattr(slave, TCSANOW, &settings);
  ptyFd_ = master;
  // Read after the adjustments, so it is what the host finds when it starts.
  initialSettings_ = terminalSettings();

  // Pointers and the folder are prepared before fork, because the child must not allocate.
  std::vector<char*> argvp, envp;
  for (std::string& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = options.cwd.empty() ? options.home : options.cwd;

  pid_t pid = fork();
  if (pid == 0) {  // Only async-signal-safe calls until exec.
    // setsid makes the child a session and group leader, which TIOCSCTTY needs to take the slave
    // as controlling terminal.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
      sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Closes descriptors 3 to 4095, the original slave and the master among them.
    for (int fd = 3; fd < 4096; ++fd) close(fd);
    // A failed chdir or exec ends the child with 127, which waitExit reports.
    if (chdir(dir.c_str()) == 0) execve(argvp[0], argvp.data(), envp.data());
    _exit(127);
  }
  // With the parent's slave closed, reading the master fails (EIO on Linux) once the child's side
  // is gone, which readLoop treats as the end.
  close(slave);
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  if (pid < 0) {
    ADD_FAILURE() << "HostProcess: fork: " << std::strerror(errno);
    return;
  }
  pid_ = pid;
  stdoutFd_ = dup(master);
  stdinFd_ = dup(master);
  errEnded_ = true;  // merged into the terminal
  outReader_ = std::thread([this] { readLoop(stdoutFd_, &out_, &outEnded_); });
  waiter_ = std::thread([this] { waitLoop(); });
}

bool HostProcess::resize(int rows, int columns) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  // False when not on a pty or when the ioctl fails.
  return ptyFd_ >= 0 && ioctl(ptyFd_, TIOCSWINSZ, &size) == 0;
}

std::string HostProcess::terminalSettings() const {
  termios t;
  if (ptyFd_ < 0 || tcgetattr(ptyFd_, &t) != 0) return "";
  char text[64];
  // The four flag words in hex, then each control character as two hex digits; a c_iflag of 0x4500
  // gives "4500:". The text is for comparison only.
  std::snprintf(text, sizeof text, "%lx:%lx:%lx:%lx:", static_cast<unsigned long>(t.c_iflag),
                static_cast<unsigned long>(t.c_oflag), static_cast<unsigned long>(t.c_cflag),
                static_cast<unsigned long>(t.c_lflag));
  std::string out = text;
  for (cc_t c : t.c_cc) {
    std::snprintf(text, sizeof text, "%02x", c);
    out += text;
  }
  return out;
}

// Blocks in poll on the stream and the wake pipe. End of file, a read error or a byte on the wake
// pipe ends the loop; then *ended is set and waiters are notified, so they stop waiting for text
// that cannot come.
void HostProcess::readLoop(int fd, std::string* into, bool* ended) {
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake byte is never read, so one byte from the destructor ends both readers.
    if (n < 0 || (fds[1].revents & POLLIN)) break;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    // Each chunk is appended under the lock with a notification, so waiters recheck on every
    // chunk.
    std::lock_guard<std::mutex> lock(mu_);
    into->append(buf, static_cast<size_t>(got));
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  *ended = true;
  changed_.notify_all();
}

void HostProcess::waitLoop() {
  siginfo_t info{};
  int rc;
  // WNOWAIT leaves the host a zombie, which keeps its pid and group id reserved
  // until the destructor has killed the group and reaps it.
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  std::lock_guard<std::mutex> lock(mu_);
  exited_ = true;
  // A normal exit stores its code; a signal stores minus its number, e.g. SIGKILL (9) gives -9.
  if (rc == 0) exitCode_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  changed_.notify_all();
}

bool HostProcess::writeStdin(std::string_view data) {
  // The lock keeps closeStdin from closing the descriptor while a write uses it.
  std::lock_guard<std::mutex> lock(stdinMu_);
  if (stdinFd_ < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(stdinFd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero written or an error such as EPIPE (SIGPIPE being ignored) gives false; part of the data
    // may have gone.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void HostProcess::closeStdin() {
  std::lock_guard<std::mutex> lock(stdinMu_);
  closeFd(stdinFd_);
}

bool HostProcess::waitFor(const std::function<bool(const std::string&, const std::string&)>& ready,
                          std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  bool ok = false;
  // The predicate runs under mu_ on each notification; once both streams have ended the wait stops
  // and the last check's result is returned.
  changed_.wait_for(lock, timeout, [&] {
    ok = ready(out_, err_);
    return ok || (outEnded_ && errEnded_);
  });
  return ok;
}

bool HostProcess::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait also succeeds when the stream ends, so the text is searched again to tell the two
  // apart.
  return changed_.wait_for(lock, timeout, [&] { return out_.find(text) != std::string::npos || outEnded_; }) &&
         out_.find(text) != std::string::npos;
}

bool HostProcess::waitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || errEnded_; }) &&
         err_.find(text) != std::string::npos;
}

std::optional<int> HostProcess::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  if (!changed_.wait_until(lock, deadline, [&] { return exited_; })) return std::nullopt;
  // Both waits share one deadline: first the exit, then the readers' ends. The code is returned
  // even if output is still open at the deadline.
  changed_.wait_until(lock, deadline, [&] { return outEnded_ && errEnded_; });
  return exitCode_;
}

bool HostProcess::exited() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exited_;
}

bool HostProcess::sendSignal(int sig) {
  // exited() comes first because the waiter leaves the host an unreaped zombie, to which kill
  // would still succeed.
  if (pid_ <= 0 || exited()) return false;
  return kill(pid_, sig) == 0;
}

std::string HostProcess::stdoutText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string HostProcess::stderrText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

HostRun runHost(std::vector<std::string> args, HostOptions options, std::chrono::milliseconds timeout) {
  // Copied before options moves into the host.
  std::string input = options.stdinText;
  HostProcess host(std::move(args), std::move(options));
  if (!input.empty()) host.writeStdin(input);
  host.closeStdin();
  HostRun run;
  run.exitCode = host.waitExit(timeout);
  run.out = host.stdoutText();
  run.err = host.stderrText();
  // The host is destroyed on return, killing it if still running; exitCode is then nullopt and the
  // output gathered so far is kept.
  return run;
}

}  // namespace qel::testing
