// Inside http/ only: what the server's connections share. Everything here is
// touched on the loop thread alone, so it needs no lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <list>
#include <optional>

#include "http/http_server.h"

namespace qel::relay::http {

namespace asio = boost::asio;

// One open connection as the server's books see it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes it now; its pending work ends and it goes away.
  virtual void shed() = 0;

  std::list<Connection*>::iterator idleAt;  // valid while idle
  bool idle = false;
  bool counted = true;  // in Loop::open; false once shed
};

struct Loop {
  HttpLimits limits;
  HttpHandler* handler = nullptr;
  HttpServer::Offload offload;
  std::optional<asio::ssl::context> tls;

  size_t open = 0;                // connections alive
  size_t files = 0;               // downloads being sent, each holding a file open
  std::list<Connection*> idleList;  // waiting for a request, the longest waiting first

  // Idle: no request of it is being read past its headers, served or answered.
  void markIdle(Connection* c) {
    if (c->idle) return;
    c->idleAt = idleList.insert(idleList.end(), c);
    c->idle = true;
  }
  void markBusy(Connection* c) {
    if (!c->idle) return;
    idleList.erase(c->idleAt);
    c->idle = false;
  }

  // Last, so it goes first: the connections its handlers own unregister above.
  asio::io_context io{1};
};

// Serves `socket` until it closes; counts itself in `loop.open`.
void serveConnection(Loop& loop, asio::ip::tcp::socket socket);

}  // namespace qel::relay::http
