#include "machine/bounded_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "sys/files.h"
#include "sys/text.h"
#include "sys/unique_fd.h"

namespace qel {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWriteTimeout{10000};  // for writing the answer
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

// Writes all of `data` unless the peer goes or the deadline passes.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads what is there into `into`, waiting until the deadline: false when the
// deadline passed (`timedOut`) or the client went away.
bool receive(int fd, std::string& into, Clock::time_point deadline, bool& timedOut) {
  char buf[4096];
  for (;;) {
    if (!waitFor(fd, POLLIN, deadline)) {
      timedOut = true;
      return false;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::string reasonOf(int status) {
  return std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
}

void writeAnswer(int fd, const ServedAnswer& answer, bool withBody) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (!answer.contentType.empty()) out += "Content-Type: " + answer.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (withBody) out += answer.body;
  sendAll(fd, out, Clock::now() + kWriteTimeout);
}

// A refusal written by the guard itself; the connection closes after it.
void refuse(int fd, int status) {
  std::string reason = reasonOf(status);
  writeAnswer(fd, {status, "text/plain; charset=utf-8", toLower(reason) + "\n", {}}, true);
}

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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target's path, without its query and with %XX decoded.
std::string pathOf(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hexDigit(target[i + 1]) >= 0 && hexDigit(target[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(target[i + 1]) * 16 + hexDigit(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

}  // namespace

BoundedServer::BoundedServer(Limits limits, Serve serve) : limits_(limits), serve_(std::move(serve)) {}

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
        refuse(fd, 503);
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
        refuse(fd, 503);
        ::close(fd);
        open_.fetch_sub(1);
      }
    }
  }).detach();
}

void BoundedServer::serve(int fd) {
  auto deadline = Clock::now() + limits_.deadline;
  bool timedOut = false;
  // Read the head ahead, so its size is known before it is parsed.
  std::string pending;
  size_t headEnd = std::string::npos;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    if (pending.size() > limits_.maxHead) return refuse(fd, 431);
    if (!receive(fd, pending, deadline, timedOut)) return timedOut ? refuse(fd, 408) : void();
  }
  headEnd += 4;
  if (headEnd > limits_.maxHead) return refuse(fd, 431);
  std::optional<size_t> length = contentLength(std::string_view(pending).substr(0, headEnd));
  if (length && *length > limits_.maxBody) return refuse(fd, 413);

  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.header_limit(static_cast<uint32_t>(limits_.maxHead + 4));
  parser.body_limit(limits_.maxBody);
  // Bytes taken from the socket past the head: the body and a chunked body's framing.
  size_t budget = limits_.maxBody + kChunkFraming;
  size_t taken = pending.size() - headEnd;
  bool continued = false;
  for (;;) {
    if (!pending.empty()) {
      boost::beast::error_code ec;
      size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, used);
      if (ec == bhttp::error::body_limit) return refuse(fd, 413);
      if (ec && ec != bhttp::error::need_more) return refuse(fd, 400);
      if (parser.is_done()) break;
      if (!ec && used > 0) continue;  // the parser stopped midway: it takes the rest next
    }
    if (taken > budget) return refuse(fd, 413);
    // A client that waits to be asked for its body is asked once.
    if (!continued && parser.is_header_done() &&
        boost::beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
      continued = true;
      if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", Clock::now() + kWriteTimeout)) return;
    }
    size_t before = pending.size();
    if (!receive(fd, pending, deadline, timedOut)) return timedOut ? refuse(fd, 408) : void();
    taken += pending.size() - before;
  }

  const auto& message = parser.get();
  if (message.version() != 10 && message.version() != 11) return refuse(fd, 400);
  ServedRequest request;
  request.method = std::string(message.method_string());
  request.path = pathOf(message.target());
  request.authorization = std::string(message[bhttp::field::authorization]);
  request.body = std::move(parser.get().body());
  ServedAnswer answer = serve_(request);
  writeAnswer(fd, answer, request.method != "HEAD");
}

bool answersHttp(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!waitFor(fd.get(), POLLOUT, Clock::now() + std::chrono::seconds(1))) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  auto deadline = Clock::now() + std::chrono::seconds(2);
  // A server busy with all it serves at once answers 503 and closes without
  // reading: the request then fails to go out, but the answer is there to read.
  (void)sendAll(fd.get(), "GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", deadline);
  std::string got;
  bool timedOut = false;
  while (got.find("\r\n") == std::string::npos && got.size() < 4096)
    if (!receive(fd.get(), got, deadline, timedOut)) return false;
  return startsWith(got, "HTTP/1.");
}

}  // namespace qel
