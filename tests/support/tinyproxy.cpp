/*
 * Runs the tinyproxy program as a child process for tests. The constructor makes a temporary
 * folder and binds a loopback socket to a kernel-chosen port without listening, so the port is
 * known and held before any proxy exists. start() writes a config naming that port and gives up
 * the reservation. It then spawns the proxy with its standard streams on /dev/null and probes the
 * port until it accepts or the child exits. stop() sends SIGTERM and reaps the child, and the
 * destructor also removes the config, the log and the folder.
 */
#include "tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace qel::testing {
namespace {

// The program's path: PATH first, then the system folders PATH may lack.
std::string programPath() {
  // A missing or empty PATH still leaves the fixed folders appended below.
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  dirs += ":/usr/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin";
  size_t start = 0;
  // The <= lets the last entry, which has no colon after it, be tried; empty entries such as "::"
  // are skipped by end > start instead of being read as the current folder.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/tinyproxy";
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  // Empty when no folder holds an executable tinyproxy; installed() and start() both treat that as
  // absent.
  return "";
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A single connect probe: true once something listens on the port, false while only the bound, not
// listening reservation holds it.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

bool Tinyproxy::installed() { return !programPath().empty(); }

Tinyproxy::Tinyproxy(std::string name) : name_(std::move(name)) {
  char dir[] = "/tmp/qel-tinyproxy-XXXXXX";
  if (mkdtemp(dir)) dir_ = dir;
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back; if any step
  // fails port_ stays 0 and start() refuses to run.
  reserved_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (reserved_ >= 0 && bind(reserved_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(reserved_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

Tinyproxy::~Tinyproxy() {
  stop();
  if (reserved_ >= 0) close(reserved_);
  if (!dir_.empty()) {
    unlink((dir_ + "/tinyproxy.conf").c_str());
    unlink((dir_ + "/tinyproxy.log").c_str());
    rmdir(dir_.c_str());
  }
}

std::string Tinyproxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool Tinyproxy::start() {
  std::string program = programPath();
  // pid_ > 0 makes a second start() on a running proxy fail instead of spawning another.
  if (program.empty() || dir_.empty() || port_ == 0 || pid_ > 0) return false;
  std::string config = dir_ + "/tinyproxy.conf";
  // ViaProxyName sets the name that via() expects in forwarded requests, and Listen keeps the
  // proxy on loopback.
  std::ofstream(config) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\n"
                        << "ViaProxyName \"" << name_ << "\"\nLogFile \"" << dir_ << "/tinyproxy.log\"\n"
                        << "LogLevel Critical\n";
  // The port passes from our reservation to the proxy.
  if (reserved_ >= 0) close(reserved_);
  // -1 keeps the destructor from closing this descriptor a second time.
  reserved_ = -1;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {program, "-d", "-c", config};
  std::vector<char*> argv;
  // argv points into the strings of args, which must outlive the posix_spawn call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return false;
  }
  // Polled: the proxy tells nobody when it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) return true;
    // Reaps a child that exited before it ever accepted, so start() fails at once instead of
    // waiting out the deadline.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After ten seconds without a connection the child is still running; pid_ keeps it, so stop() or
  // the destructor ends it.
  return false;
}

void Tinyproxy::stop() {
  if (pid_ <= 0) return;
  // The blocking waitpid reaps the child, so it has exited by the time stop() returns.
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace qel::testing
