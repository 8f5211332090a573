#include "server.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "held_calls.h"
#include "routes.h"
#include "sys/text.h"
#include "worker_pool.h"

namespace qel::relay {
namespace {

bool urlIsSafe(const std::string& url) {
  // The join script quotes it in single quotes; keep it to URL characters.
  return !url.empty() && url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                               ":/.-_[]~%") == std::string::npos;
}

}  // namespace

bool ListenAddress::loopback() const {
  return host == "localhost" || host == "::1" || startsWith(host, "127.");
}

Result<ListenAddress> parseListen(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Status(Code::kInvalidArgument, "-listen wants host:port, got " + listen);
  ListenAddress a;
  a.host = listen.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) a.host = "0.0.0.0";
  std::string port = listen.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return Status(Code::kInvalidArgument, "-listen: bad port in " + listen);
  a.port = std::stoi(port);
  return a;
}

// Built in this order and torn down in the reverse, with stop() first: the
// workers and the held calls hold answers bound for the server's loop.
struct RelayServer::Impl {
  std::unique_ptr<RelayService> service;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<HeldCalls> held;
  std::unique_ptr<Routes> routes;
  std::unique_ptr<HttpServer> http;
  std::string baseUrl;
  bool tls = false;
  std::once_flag stopped;

  // "relay-sweep": ends idle sessions and removes old ones off the loop and
  // the workers; ends when stop() sets `sweepStop`.
  std::thread sweeper;
  std::mutex sweepMu;
  std::condition_variable sweepWake;
  bool sweepStop = false;  // guarded by sweepMu

  void sweepUntilStopped() {
    std::unique_lock lock(sweepMu);
    while (!sweepStop) {
      lock.unlock();
      service->sweep();
      lock.lock();
      sweepWake.wait_for(lock, service->options().sweepEvery, [this] { return sweepStop; });
    }
  }
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() {
  stop();
  impl_->held.reset();
  impl_->http.reset();
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(const ServerOptions& options, std::unique_ptr<Store> store,
                                                        ServiceOptions serviceOptions) {
  Result<ListenAddress> addr = parseListen(options.listen);
  if (!addr.ok()) return addr.status();
  if (options.tlsCert.empty() != options.tlsKey.empty())
    return Status(Code::kInvalidArgument, "-tls-cert and -tls-key go together");

  auto impl = std::make_unique<Impl>();
  impl->tls = !options.tlsCert.empty();
  Result<std::unique_ptr<HttpServer>> http =
      HttpServer::bind({addr->host, addr->port, options.tlsCert, options.tlsKey, options.limits});
  if (!http.ok()) return http.status();
  impl->http = std::move(*http);

  std::string host = addr->host.find(':') != std::string::npos ? "[" + addr->host + "]" : addr->host;
  impl->baseUrl = options.publicUrl.empty() ? (impl->tls ? "https://" : "http://") + host + ":" +
                                                  std::to_string(impl->http->port())
                                            : options.publicUrl;
  while (!impl->baseUrl.empty() && impl->baseUrl.back() == '/') impl->baseUrl.pop_back();
  if (!urlIsSafe(impl->baseUrl)) return Status(Code::kInvalidArgument, "-url: not a plain URL: " + impl->baseUrl);

  serviceOptions.publicUrl = impl->baseUrl;
  impl->service = std::make_unique<RelayService>(std::move(store), std::move(serviceOptions));
  impl->pool = std::make_unique<WorkerPool>(std::max(1, options.workers));
  impl->held = std::make_unique<HeldCalls>(*impl->pool);
  HeldCalls* held = impl->held.get();
  impl->service->setChangeListener([held](int64_t session, const std::string& topic) {
    if (session == 0) {
      held->wakeAll();  // changes may have gone unheard: every held call looks again
    } else {
      held->wake(session, topic);
    }
  });
  impl->routes = std::make_unique<Routes>(*impl->service, *impl->held);
  WorkerPool* pool = impl->pool.get();
  impl->http->serve(*impl->routes, [pool](std::function<void()> job) { pool->post(std::move(job)); });
  Impl* raw = impl.get();
  impl->sweeper = std::thread([raw] { raw->sweepUntilStopped(); });
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

const std::string& RelayServer::baseUrl() const { return impl_->baseUrl; }
int RelayServer::port() const { return impl_->http->port(); }
bool RelayServer::tls() const { return impl_->tls; }
RelayService& RelayServer::service() { return *impl_->service; }

void RelayServer::stop() {
  std::call_once(impl_->stopped, [this] {
    {
      std::lock_guard lock(impl_->sweepMu);
      impl_->sweepStop = true;
    }
    impl_->sweepWake.notify_all();
    if (impl_->sweeper.joinable()) impl_->sweeper.join();
    impl_->service->shutdown();
    impl_->held->wakeAll();  // every held call answers 204 on a worker
    impl_->http->stop();     // those answers are dropped: the relay is going away
    impl_->pool.reset();     // runs what is queued and joins
    impl_->held->clear();
  });
}

}  // namespace qel::relay
