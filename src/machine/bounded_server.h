// An HTTP server on a unix-domain socket that bounds what one client may
// cost before its request is served: the request head (431 past maxHead
// bytes), the body (413 past maxBody, declared or chunked), the time to send
// the request (408 at the deadline), and the connections served at once (503
// beyond them). Each connection carries one request, on a thread of its own
// (a start holds its request for up to 15 s). Thread-safe once serving.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sys/status.h"

namespace qel {

struct ServedRequest {
  std::string method;  // as sent: GET, POST, ...
  std::string path;    // percent-decoded, without the query
  std::string authorization;
  std::string body;
};

struct ServedAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Type and Content-Length
};

class BoundedServer {
 public:
  struct Limits {
    size_t maxHead = size_t{16} << 10;
    size_t maxBody = size_t{64} << 10;
    std::chrono::milliseconds deadline{5000};  // for the whole request to arrive
    int maxConnections = 64;
  };
  // Called on the connection's thread with each whole request.
  using Serve = std::function<ServedAnswer(const ServedRequest&)>;

  BoundedServer(Limits limits, Serve serve);

  // Listens at `path`, removing whatever stands there first.
  Status listenUnix(const std::string& path);
  // Accepts and serves on a background thread until the process ends.
  void serveInBackground();

 private:
  void serve(int fd);

  Limits limits_;
  Serve serve_;
  int listener_ = -1;
  std::atomic<int> open_{0};  // connections being served
};

// Whether something answers HTTP at the unix-domain socket `path` within a
// second to connect and two to answer.
bool answersHttp(const std::string& path);

}  // namespace qel
