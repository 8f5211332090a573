// An HTTP server on a unix-domain socket that bounds what one client may
// cost before any route sees its request: the request head (431 past
// maxHead bytes), the body (413 when its declared length is past maxBody; a
// chunked one is cut off there), the time to send the request (408 at the
// deadline), and the connections served at once (503 beyond them). Routes
// are the library's; each connection carries one request, on a thread of its
// own (a start holds its request for up to 15 s). Thread-safe once serving.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "sys/status.h"

namespace qel {

class BoundedServer : public httplib::Server {
 public:
  struct Limits {
    size_t maxHead = size_t{16} << 10;
    size_t maxBody = size_t{64} << 10;
    std::chrono::milliseconds deadline{5000};  // for the whole request to arrive
    int maxConnections = 64;
  };

  explicit BoundedServer(Limits limits);

  // Listens at `path`, removing whatever stands there first.
  Status listenUnix(const std::string& path);
  // Accepts and serves on a background thread until the process ends.
  void serveInBackground();

 private:
  void serve(int fd);

  Limits limits_;
  int listener_ = -1;
  std::atomic<int> open_{0};  // connections being served
};

}  // namespace qel
