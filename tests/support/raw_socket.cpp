/*
 * Implements the test TCP client over blocking POSIX sockets. The constructor connects once, and
 * send() loops until every byte is written. receive() and closedWithin() poll against a single
 * deadline fixed on entry, so repeated short waits never run past `bound`. A move hands over the
 * descriptor and leaves the source at -1, which the destructor skips. memoryKiB reads one field of
 * /proc/<pid>/status.
 */
#include "raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace qel::testing {

using Clock = std::chrono::steady_clock;

RawSocket::RawSocket(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed socket or connect leaves fd_ at -1, which connected() reports.
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int yes = 1;
  // No Nagle delay: each small send() goes out at once, which trickle tests rely on.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed before taking over the other, so a moved-into socket does not
    // leak it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool RawSocket::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test binary. Short writes resume where they stopped.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawSocket::receive(std::chrono::milliseconds bound, size_t limit) {
  std::string out;
  auto end = Clock::now() + bound;
  char buf[16384];
  while (out.size() < limit) {
    // The time left is recomputed on each pass. A poll timeout or error, an orderly close (recv 0)
    // or a reset ends the read with whatever has arrived.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool RawSocket::closedWithin(std::chrono::milliseconds bound) {
  auto end = Clock::now() + bound;
  char buf[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    // Arriving data is read and dropped. recv returning 0 (orderly close) or an error such as a
    // reset counts as closed.
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

long memoryKiB(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The field name must be followed at once by a colon, so VmRSS never matches a longer name. atol
  // skips the spaces and stops at the unit, so a line VmRSS: 12345 kB gives 12345.
  while (std::getline(in, line))
    if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() && line[field.size()] == ':')
      return std::atol(line.c_str() + field.size() + 1);
  // No such process, or no such field.
  return 0;
}

}  // namespace qel::testing
