#include "machine/bounded_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "sys/files.h"
#include "sys/text.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWriteTimeout{10000};  // per write of the answer
constexpr size_t kChunkFraming = 4096;                      // room for a chunked body's size lines

// Waits until `fd` can be read (or written) or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A refusal written by the guard itself; the connection closes after it.
void refuse(int fd, int status, const std::string& reason) {
  std::string body = toLower(reason) + "\n";
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string_view left = answer;
  auto deadline = Clock::now() + kWriteTimeout;
  while (!left.empty() && waitFor(fd, POLLOUT, deadline)) {
    ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    left.remove_prefix(static_cast<size_t>(n));
  }
}

// The connection as the library reads it: first the head read ahead by the
// guard, then the socket, within the deadline and the body's budget.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int fd, std::string ahead, Clock::time_point deadline, size_t budget)
      : fd_(fd), ahead_(std::move(ahead)), deadline_(deadline), budget_(budget) {}

  bool is_readable() const override { return at_ < ahead_.size() || waitFor(fd_, POLLIN, deadline_); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, Clock::now() + kWriteTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (at_ < ahead_.size()) {
      size_t n = std::min(size, ahead_.size() - at_);
      std::memcpy(ptr, ahead_.data() + at_, n);
      at_ += n;
      return static_cast<ssize_t>(n);
    }
    if (budget_ == 0) {
      overflowed_ = true;
      return -1;
    }
    size = std::min(size, budget_);
    if (!waitFor(fd_, POLLIN, deadline_)) return -1;
    ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n > 0) budget_ -= static_cast<size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    // A chunked body cut off at its budget reads to the library as a broken
    // request; it is one too large, and is answered so in place of the library.
    if (overflowed_) {
      if (!refused_) refuse(fd_, 413, "Payload Too Large");
      refused_ = true;
      return static_cast<ssize_t>(size);
    }
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string ahead_;
  size_t at_ = 0;
  Clock::time_point deadline_;
  size_t budget_;  // bytes still allowed from the socket
  bool overflowed_ = false;  // a read found the budget spent
  bool refused_ = false;
};

// The declared body length of a request head, or nullopt without one.
std::optional<size_t> contentLength(std::string_view head) {
  for (std::string_view line : split(head, "\r\n")) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalFold(trimSpace(line.substr(0, colon)), "content-length")) continue;
    std::string value = trimSpace(line.substr(colon + 1));
    if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return SIZE_MAX;  // not a length we could take
    return static_cast<size_t>(std::stoull(value));
  }
  return std::nullopt;
}

}  // namespace

BoundedServer::BoundedServer(Limits limits) : limits_(limits) { set_payload_max_length(limits.maxBody); }

Status BoundedServer::listenUnix(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path)
    return Status(Code::kInvalidArgument, "listen unix " + path + ": path too long for a socket");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  (void)removeFile(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoStatus("listen unix " + path, errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    int err = errno;
    ::close(fd);
    return errnoStatus("listen unix " + path, err);
  }
  listener_ = fd;
  return Status::Ok();
}

void BoundedServer::serveInBackground() {
  std::thread([this] {  // "control-accept": serves until the process ends.
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or memory: give the served connections a moment to end.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (open_.fetch_add(1) >= limits_.maxConnections) {
        refuse(fd, 503, "Service Unavailable");
        ::close(fd);
        open_.fetch_sub(1);
        continue;
      }
      try {
        std::thread([this, fd] {  // Ends with its one request.
          serve(fd);
          ::close(fd);
          open_.fetch_sub(1);
        }).detach();
      } catch (const std::system_error&) {
        refuse(fd, 503, "Service Unavailable");
        ::close(fd);
        open_.fetch_sub(1);
      }
    }
  }).detach();
}

void BoundedServer::serve(int fd) {
  auto deadline = Clock::now() + limits_.deadline;
  // Read the head ahead, so its size is known before the library takes it.
  std::string ahead;
  size_t headEnd = std::string::npos;
  char buf[4096];
  while ((headEnd = ahead.find("\r\n\r\n")) == std::string::npos) {
    if (ahead.size() > limits_.maxHead) return refuse(fd, 431, "Request Header Fields Too Large");
    if (!waitFor(fd, POLLIN, deadline)) return refuse(fd, 408, "Request Timeout");
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away
    ahead.append(buf, static_cast<size_t>(n));
  }
  headEnd += 4;
  if (headEnd > limits_.maxHead) return refuse(fd, 431, "Request Header Fields Too Large");
  std::optional<size_t> length = contentLength(std::string_view(ahead).substr(0, headEnd));
  if (length && *length > limits_.maxBody) return refuse(fd, 413, "Payload Too Large");

  size_t bodyAhead = ahead.size() - headEnd;
  size_t allowed = limits_.maxBody + kChunkFraming;
  if (bodyAhead > allowed) return refuse(fd, 413, "Payload Too Large");
  BoundedStream stream(fd, std::move(ahead), deadline, allowed - bodyAhead);
  bool closed = false;
  process_request(stream, true, closed, [](httplib::Request&) {});
}

}  // namespace qel
