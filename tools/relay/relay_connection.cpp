#include "relay_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qel::testing {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;  // a caller that has gone must not kill us with SIGPIPE
#else
constexpr int kSendFlags = 0;  // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

thread_local int tConnection = -1;

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// httplib's own socket stream is internal to the library; this is the same
// thing for one accepted connection, with its read and write time limits.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, int readMillis, int writeMillis)
      : sock_(sock), readMillis_(readMillis), writeMillis_(writeMillis) {}

  bool is_readable() const override { return buffered() || ready(POLLIN, readMillis_); }
  bool is_writable() const override { return ready(POLLOUT, writeMillis_); }

  // httplib reads a request's head a byte at a time; one recv fills a buffer
  // for many of them, as httplib's own stream does.
  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!ready(POLLIN, readMillis_)) return -1;
      ssize_t n;
      do n = recv(sock_, buffer_, sizeof buffer_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  // Bytes already taken from the socket and not yet read.
  bool buffered() const { return begin_ < end_; }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = send(sock_, ptr, size, kSendFlags);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  bool ready(short events, int millis) const {
    pollfd p{sock_, events, 0};
    int n;
    do n = ::poll(&p, 1, millis);
    while (n < 0 && errno == EINTR);
    return n > 0;
  }

  int sock_;
  int readMillis_;
  int writeMillis_;
  char buffer_[4096];
  size_t begin_ = 0, end_ = 0;
};

}  // namespace

int RelayServer::currentConnection() { return tConnection; }

bool RelayServer::process_and_close_socket(socket_t sock) {
#ifndef MSG_NOSIGNAL
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
  {
    std::lock_guard<std::mutex> lock(connectionsMu_);
    if (closing_) {
      close(sock);
      return false;
    }
    connections_.insert(sock);
  }
  ConnectionStream stream(sock, millis(read_timeout_sec_, read_timeout_usec_),
                          millis(write_timeout_sec_, write_timeout_usec_));
  tConnection = sock;
  bool ok = true;
  for (int served = 0;; ++served) {
    // Between calls an idle connection waits for the next one, at most as long
    // as httplib's own keep-alive; closeConnections() wakes it at once.
    if (served > 0 && !stream.buffered()) {
      pollfd p{sock, POLLIN, 0};
      if (::poll(&p, 1, CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND * 1000) <= 0) break;
    }
    bool last;
    {
      std::lock_guard<std::mutex> lock(connectionsMu_);
      last = closing_;
    }
    bool closed = false;
    ok = process_request(stream, last, closed, nullptr);
    if (!ok || closed || last) break;
  }
  tConnection = -1;
  {
    std::lock_guard<std::mutex> lock(connectionsMu_);
    connections_.erase(sock);
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return ok;
}

void RelayServer::closeConnections() {
  std::lock_guard<std::mutex> lock(connectionsMu_);
  closing_ = true;
  for (int sock : connections_) shutdown(sock, SHUT_RDWR);
}

bool peerClosed(int sock) {
  if (sock < 0) return false;
  char byte;
  ssize_t n = recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void dropConnection(int sock) {
  if (sock >= 0) shutdown(sock, SHUT_RDWR);
}

}  // namespace qel::testing
