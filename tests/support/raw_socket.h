// A plain TCP client for tests that speak to a server byte by byte (a header
// that never ends, a trickle, a connection left idle), and the memory a
// process holds, for generous bounds. Not thread-safe; one test thread owns it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qel::testing {

class RawSocket {
 public:
  explicit RawSocket(int port);  // connects to 127.0.0.1:port; check connected()
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `data`; false once the peer has closed or reset the connection.
  bool send(std::string_view data);
  // What arrives until the peer closes or `bound` passes, at most `limit` bytes.
  std::string receive(std::chrono::milliseconds bound, size_t limit = 1 << 20);
  // True when the peer has closed (or reset) the connection within `bound`,
  // reading and dropping whatever it sent first.
  bool closedWithin(std::chrono::milliseconds bound);

 private:
  int fd_ = -1;
};

// VmRSS or VmHWM of a process in KiB, from /proc/<pid>/status; 0 when unknown.
long memoryKiB(pid_t pid, std::string_view field = "VmRSS");

}  // namespace qel::testing
