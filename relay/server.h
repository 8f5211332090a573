// qel-relayd's HTTP(S) server: the bounded event-driven server (http/) routes
// every endpoint to the RelayService, whose calls run on a few workers; a held
// poll or wait is a timer and a wake-up. TLS when given a certificate.
// Thread-safe; stop() may come from any thread.
#pragma once

#include <memory>
#include <string>

#include "http/http_server.h"
#include "service.h"
#include "sys/status.h"

namespace qel::relay {

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // host:port; port 0 picks a free one
  std::string tlsCert, tlsKey;            // both or neither
  std::string publicUrl;                  // the base URL to announce; derived from listen when empty
  HttpLimits limits;                      // what one connection may make the relay hold, and how long
  int workers = 4;                        // threads that run the calls (and the store's work)
};

// Where `listen` points: host and port, or kInvalidArgument.
struct ListenAddress {
  std::string host;
  int port = 0;
  bool loopback() const;
};
Result<ListenAddress> parseListen(const std::string& listen);

class RelayServer {
 public:
  // Binds and starts serving on a thread of its own. `service` is built with
  // its options' publicUrl empty; start() fills it with baseUrl().
  static Result<std::unique_ptr<RelayServer>> start(const ServerOptions& options, std::unique_ptr<Store> store,
                                                    ServiceOptions serviceOptions);
  ~RelayServer();  // stop()

  // The URL qel-host -relay takes: "http://127.0.0.1:8080".
  const std::string& baseUrl() const;
  int port() const;
  bool tls() const;
  RelayService& service();

  // Ends held calls, closes the port and waits for the serving thread.
  void stop();

 private:
  struct Impl;
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::relay
