// The real qel-host binary run by a test: its own process group, HOME in a temp
// folder, standard input a pipe, standard output and error captured.
//
//   TempHome home;
//   LoopbackRelay relay;
//   HostProcess host({"-relay", relay.baseUrl()}, {.home = home.path()});
//   ASSERT_TRUE(host.waitForStdout("Connected to", 10s)) << host.stdoutText();
//   host.closeStdin();                                 // end of input: detach
//   EXPECT_EQ(host.waitExit(10s), 0);
//
// With options.pty the host runs on a pseudo-terminal instead (its controlling
// terminal, in a session of its own): writeStdin types, standard output and
// error arrive merged, as the terminal shows them (line ends as "\r\n").
//
// The child's environment is the test's own, except: HOME = options.home,
// QEL_NO_UPDATE=1, TERM=dumb, and LANG, LANGUAGE, LC_*, QEL_* and the proxy
// variables (http_proxy, HTTPS_PROXY, no_proxy, ...) removed; options.env is
// applied last, so a test can set any of these (a nullopt value removes one).
// The destructor kills the whole process group if anything of it still runs
// and reaps the host. Waits end on their condition or their bound, never sleep.
// Thread-safe: any thread may wait, write or read the captured text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qel::testing {

struct HostOptions {
  std::string home;  // required: HOME of the child
  std::string cwd;   // working directory; home when empty
  std::map<std::string, std::optional<std::string>> env;  // set, or remove with nullopt
  std::string binary = QEL_HOST_BINARY;
  std::string stdinText;  // runHost only: written, then standard input is closed
  bool pty = false;       // on a pseudo-terminal of rows x columns (see above)
  int rows = 24;
  int columns = 80;
};

class HostProcess {
 public:
  // Starts `binary args...`; on failure the test fails and pid() is -1.
  HostProcess(std::vector<std::string> args, HostOptions options);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  // False once the child has closed its standard input (or it was closed here).
  bool writeStdin(std::string_view data);
  void closeStdin();

  // Whether the text appears in time; false at once when the stream has ended
  // without it.
  bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout);
  bool waitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  // Waits until `ready(stdout, stderr)` holds (checked on every change).
  bool waitFor(const std::function<bool(const std::string& out, const std::string& err)>& ready,
               std::chrono::milliseconds timeout);

  // The exit code once the host has exited (minus the signal number when a
  // signal ended it), after its output has been read to the end; nullopt
  // when it still runs at the bound. Output still held open by a leftover
  // child of the host is waited for at most until the same bound.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool exited() const;

  // Sends `sig` to the host process alone (not its group); false when gone.
  bool sendSignal(int sig);

  // Pseudo-terminal only: sets its window size (the host gets SIGWINCH), and
  // its line settings as a text that differs when any flag or control
  // character differs. initialSettings() is the one the host started with.
  bool resize(int rows, int columns);
  std::string terminalSettings() const;
  const std::string& initialSettings() const { return initialSettings_; }

  std::string stdoutText() const;
  std::string stderrText() const;

 private:
  void readLoop(int fd, std::string* into, bool* ended);
  void waitLoop();
  void startOnPty(std::vector<std::string> argv, std::vector<std::string> env, const HostOptions& options);

  pid_t pid_ = -1;
  std::mutex stdinMu_;  // held while writing: a full pipe must not block the readers
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int wakeRead_ = -1;  // readers also watch this pipe, so the destructor can end them
  int wakeWrite_ = -1;
  int ptyFd_ = -1;  // the pseudo-terminal's master side
  std::string initialSettings_;

  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::string out_, err_;
  bool outEnded_ = false, errEnded_ = false;
  bool exited_ = false;
  int exitCode_ = 0;

  // "host-out", "host-err": end at end of output or when woken by the destructor.
  std::thread outReader_, errReader_;
  std::thread waiter_;  // "host-wait": ends when the host exits (it stays unreaped until the destructor)
};

// The environment a host started with `options` gets, as "NAME=value" texts.
std::vector<std::string> hostEnvironment(const HostOptions& options);

struct HostRun {
  std::optional<int> exitCode;  // nullopt: still running at the bound (then killed)
  std::string out;
  std::string err;
};

// Runs the host to its end: writes options.stdinText, closes standard input and
// waits at most `timeout`.
HostRun runHost(std::vector<std::string> args, HostOptions options,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace qel::testing
