// A real HTTP load balancer for tests: Debian's haproxy on a free loopback
// port, round robin over the given backends with no stickiness, checking
// each backend's /healthz every 200 ms and sending a request whose backend
// refuses the connection to another one. Stopped by the destructor, and with
// the test binary if that one dies.
//
//   if (!HaproxyProcess::installed()) GTEST_SKIP() << "haproxy is not installed";
//   HaproxyProcess lb({relayA.port(), relayB.port()});
//   ASSERT_TRUE(lb.started()) << lb.log();
//   HostProcess host({"-relay", lb.url()}, …);
//
// Not thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qel::testing {

class HaproxyProcess {
 public:
  static bool installed();

  explicit HaproxyProcess(std::vector<int> backendPorts);
  ~HaproxyProcess();
  HaproxyProcess(const HaproxyProcess&) = delete;
  HaproxyProcess& operator=(const HaproxyProcess&) = delete;

  // It accepts connections (checked, bounded, at construction).
  bool started() const { return started_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool started_ = false;
};

}  // namespace qel::testing
