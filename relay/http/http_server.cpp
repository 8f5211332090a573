#include "http/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sys/resource.h>

#include <mutex>
#include <thread>

#include "http/loop.h"

namespace qel::relay {

using namespace http;

struct HttpServer::Impl {
  Loop loop;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  asio::steady_timer retry{loop.io};  // after a failed accept
  int port = 0;
  std::thread thread;  // "relay-http": ends when stop() stops the loop
  std::once_flag stopped;

  void accept() {
    acceptor->async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;  // the port was closed
      if (!ec) {
        admit(std::move(socket));
        return accept();
      }
      // Out of descriptors (or another passing failure): the oldest idle
      // connection makes room, and accepting pauses a moment rather than spin.
      if (!loop.idleList.empty()) shed(loop.idleList.front());
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](boost::system::error_code waited) {
        if (!waited) accept();
      });
    });
  }

  void shed(Connection* c) {
    // Out of the idle ones and the count at once: it goes when its pending
    // work ends, and a burst of new connections must not shed more for it.
    loop.markBusy(c);
    if (c->counted) {
      c->counted = false;
      --loop.open;
    }
    c->shed();
  }

  void admit(asio::ip::tcp::socket socket) {
    if (loop.open + loop.files >= loop.limits.maxConnections) {
      if (loop.idleList.empty()) return;  // every connection is at work: this one is closed unserved
      shed(loop.idleList.front());
    }
    serveConnection(loop, std::move(socket));
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const { return impl_->port; }

Result<std::unique_ptr<HttpServer>> HttpServer::bind(const HttpServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  Loop& loop = impl->loop;
  loop.limits = options.limits;
  // Each connection is a descriptor: keep a margin below the process's limit
  // for the store, the listening socket and the files served.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY && files.rlim_cur > 64)
    loop.limits.maxConnections = std::min<size_t>(loop.limits.maxConnections, files.rlim_cur - 32);

  boost::system::error_code ec;
  if (!options.tlsCert.empty()) {
    loop.tls.emplace(asio::ssl::context::tls_server);
    loop.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1);
    loop.tls->use_certificate_chain_file(options.tlsCert, ec);
    if (!ec) loop.tls->use_private_key_file(options.tlsKey, asio::ssl::context::pem, ec);
    if (ec)
      return Status(Code::kInvalidArgument, "cannot use the TLS certificate " + options.tlsCert + " with key " +
                                                options.tlsKey + ": " + ec.message());
  }

  asio::ip::address address = asio::ip::make_address(options.host == "localhost" ? "127.0.0.1" : options.host, ec);
  if (ec) return Status(Code::kInvalidArgument, "-listen: not an address: " + options.host);
  asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  asio::ip::tcp::acceptor& acceptor = impl->acceptor.emplace(loop.io);
  std::string where = options.host + ":" + std::to_string(options.port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return Status(Code::kUnavailable, "cannot listen on " + where);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec)
    return Status(Code::kUnavailable, "cannot listen on " + where + ": " + ec.message());
  // Every host reconnecting at once after a restart must not find the backlog full.
  if (acceptor.listen(4096, ec); ec) return Status(Code::kUnavailable, "cannot listen on " + where);
  impl->port = acceptor.local_endpoint().port();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::serve(HttpHandler& handler, Offload offload) {
  impl_->loop.handler = &handler;
  impl_->loop.offload = std::move(offload);
  impl_->accept();
  Impl* raw = impl_.get();
  impl_->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "relay-http");
    raw->loop.io.run();
  });
}

void HttpServer::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->loop.io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    boost::system::error_code ignored;
    impl_->acceptor->close(ignored);  // the loop has ended: this thread may touch it
  });
}

}  // namespace qel::relay
