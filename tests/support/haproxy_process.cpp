/*
 * Runs haproxy as a child load balancer in front of given backend ports. The constructor makes a
 * temporary folder, writes the configuration there with one server line per backend, starts
 * haproxy with its log in that folder and SIGKILL as its parent-death signal, then polls the
 * frontend port for up to 10 s to set started_. The destructor stops the process and removes the
 * folder, and log() reads the file back.
 */
#include "haproxy_process.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_daemon.h"

namespace qel::testing {
namespace {

std::string programPath() {
  // The first executable among these fixed paths wins; an empty text means not installed.
  for (const char* path : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"})
    if (access(path, X_OK) == 0) return path;
  return "";
}

}  // namespace

bool HaproxyProcess::installed() { return !programPath().empty(); }

HaproxyProcess::HaproxyProcess(std::vector<int> backendPorts) {
  std::string dir = "/tmp/qel-haproxy-XXXXXX";
  // When the folder cannot be made or haproxy is absent, port_ stays 0 and pid_ -1, so started()
  // is false and the destructor stops nothing.
  if (!mkdtemp(dir.data()) || !installed()) return;
  dir_ = dir;
  port_ = freePort();
  std::ofstream config(dir_ + "/haproxy.cfg");
  // Held polls and waits last up to 40 s: the timeouts leave them room.
  config << "global\n  maxconn 4096\n"
         << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 90s\n  timeout server 90s\n"
         << "  timeout http-request 10s\n  retries 3\n  option redispatch 1\n"
         << "frontend relays\n  bind 127.0.0.1:" << port_ << "\n  default_backend relayd\n"
         << "backend relayd\n  balance roundrobin\n  option httpchk GET /healthz\n";
  for (size_t i = 0; i < backendPorts.size(); ++i)
    config << "  server r" << i << " 127.0.0.1:" << backendPorts[i] << " check inter 200ms fall 1 rise 2\n";
  config.close();
  // -db keeps haproxy in the foreground, so the pid is haproxy itself and stopChild can end it.
  pid_ = startChild({{programPath(), "-f", dir_ + "/haproxy.cfg", "-db"}, dir_ + "/haproxy.log", false, SIGKILL});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto pause = std::chrono::milliseconds(5);
  // started_ is assigned inside the condition, so it keeps the last probe's result however the
  // loop ends; a failed start leaves it false.
  while (pid_ > 0 && !(started_ = acceptsConnections(port_)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(pause);  // its start, polled with a growing step
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

HaproxyProcess::~HaproxyProcess() {
  // With pid_ -1 this does nothing.
  stopChild(pid_, SIGTERM, std::chrono::seconds(5));
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string HaproxyProcess::log() const {
  // A missing log gives an empty text.
  std::ifstream in(dir_ + "/haproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qel::testing
