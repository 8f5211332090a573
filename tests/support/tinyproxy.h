// A real forward proxy for tests: Debian's tinyproxy on a loopback port, with
// its config in a temporary folder. Requests it forwards carry the header
// "Via: 1.1 <name> (tinyproxy/...)", which tells a test which proxy they took.
//
//   if (!Tinyproxy::installed()) GTEST_SKIP() << "tinyproxy is not installed";
//   Tinyproxy first("first");          // port reserved: connections are refused
//   ASSERT_TRUE(first.start());        // now it accepts them
//
// The port is held from construction, so a proxy can be down first and come
// up on the same address later. The destructor stops it. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

namespace qel::testing {

class Tinyproxy {
 public:
  // Whether the tinyproxy program is on this machine (scripts/setup installs it).
  static bool installed();

  explicit Tinyproxy(std::string name);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // Starts the proxy and waits (bounded) until it accepts connections.
  bool start();
  // Stops it; its port refuses connections again until the next start().
  void stop();

  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"
  // The Via header a request forwarded by this proxy carries, up to the version.
  std::string via() const { return "1.1 " + name_ + " "; }

 private:
  std::string name_;
  std::string dir_;     // config and log
  int reserved_ = -1;   // a bound, not listening socket holding the port while down
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qel::testing
