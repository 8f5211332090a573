// qel-relayd's HTTP/1.1 server: one event loop (Boost.Beast on Asio) serves
// every connection, with hard limits on what a stranger can make it hold: the
// header's size and time, each body's size (decided per request before it is
// read, chunked bodies counted as they come) and time, the idle time between
// requests, and the number of connections (past it, the oldest idle one goes).
// A held call costs a timer, not a thread. The handler's work runs on worker
// threads through `offload`; answers come back to the loop from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "call.h"
#include "sys/status.h"

namespace qel::relay {

struct HttpLimits {
  size_t maxHeaderBytes = 16 * 1024;                // request line and fields together; 431 past it
  std::chrono::milliseconds headerTimeout{10000};   // from a request's first byte (or the connection's start)
  std::chrono::milliseconds bodyTimeout{120000};    // reading one body; also writing one answer (a file: each piece)
  std::chrono::milliseconds idleTimeout{5000};      // a kept-alive connection waiting for its next request
  size_t maxConnections = 65536;                    // open at once; a new one sheds the oldest idle
};

// The answer to one request, given now or later. Thread-safe.
class Responder {
 public:
  virtual ~Responder() = default;
  // The first answer is written; later ones are ignored.
  virtual void send(Answer answer) = 0;
  // Calls `expired` on the loop thread at `deadline` unless an answer came
  // first, even when the connection has gone meanwhile. Once per responder.
  virtual void holdUntil(std::chrono::steady_clock::time_point deadline, std::function<void()> expired) = 0;
  // Calls `gone` on the loop thread if the client closes its connection
  // before an answer came (a held poll's host that went away). Once.
  virtual void onGone(std::function<void()> gone) = 0;
};

// Whether a request's body may be read, and how much of it.
struct Admission {
  std::optional<Answer> refusal;  // answered without reading the body; the connection then closes
  size_t bodyLimit = 0;           // past it: 413 with `tooLarge`
  std::string tooLarge = "body too large";
};

// What the server asks of its application; called on worker threads only.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // A request that carries a body, once its headers are in (`head.body` is empty).
  virtual Admission admit(const Call& head) = 0;
  // A whole request; the answer goes to `responder`, now or later.
  virtual void serve(Call call, std::shared_ptr<Responder> responder) = 0;
};

struct HttpServerOptions {
  std::string host;  // address to bind
  int port = 0;      // 0: any free port
  std::string tlsCert, tlsKey;  // PEM files; both or neither
  HttpLimits limits;
};

class HttpServer {
 public:
  using Offload = std::function<void(std::function<void()>)>;
  // Binds the port; connections wait in its backlog until serve().
  static Result<std::unique_ptr<HttpServer>> bind(const HttpServerOptions& options);
  ~HttpServer();

  int port() const;
  // Starts the loop on a thread of its own ("relay-http"). `handler` and
  // `offload` must outlive the server. Once.
  void serve(HttpHandler& handler, Offload offload);
  // Closes the port and every connection and ends the loop thread. Answers
  // given afterwards are dropped. Idempotent; not from the loop thread.
  void stop();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::relay
