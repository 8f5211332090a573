#include "server.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sys/text.h"

namespace qel::relay {
namespace {

// Workers are made as connections need them, up to a cap, and stay for the
// next ones: a held poll keeps its worker, so a fixed small pool would let a
// few idle hosts starve everyone else.
class GrowingPool final : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t maxWorkers) : maxWorkers_(maxWorkers) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    // Idle workers already woken may not have taken their task yet: count tasks.
    if (tasks_.size() > idle_ && workers_.size() < maxWorkers_)
      workers_.emplace_back([this] { work(); });  // "relay-worker": ends at shutdown
    else
      ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (tasks_.empty()) return;  // stopping, nothing left
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t maxWorkers_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;  // guarded by mu_
  std::vector<std::thread> workers_;         // guarded by mu_ until shutdown joins them
  size_t idle_ = 0;                          // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

std::string bearerOf(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  if (auth.size() > 7 && equalFold(auth.substr(0, 7), "Bearer ")) return trimSpace(auth.substr(7));
  return "";
}

Call callOf(const httplib::Request& req) {
  Call c;
  c.method = req.method;
  c.path = req.path;
  c.body = req.body;
  c.bearer = bearerOf(req);
  c.accountKey = req.get_header_value("X-QEL-Key");
  c.device.deviceId = req.get_header_value("X-QEL-Device");
  c.device.key = req.get_header_value("X-QEL-Device-Key");
  c.device.timestamp = req.get_header_value("X-QEL-Device-TS");
  c.device.nonce = req.get_header_value("X-QEL-Device-Nonce");
  c.device.signature = req.get_header_value("X-QEL-Device-Sig");
  c.remoteAddr = req.remote_addr;
  for (const auto& [key, value] : req.params) c.query.emplace(key, value);
  return c;
}

void send(const Answer& a, httplib::Response& res) {
  res.status = a.status;
  if (a.status == 204) return;
  std::string body = a.body;
  if (a.status >= 300 && !body.empty() && body.back() != '\n') body += '\n';
  res.set_content(std::move(body), a.contentType.c_str());
}

constexpr int kListenBacklog = 1024;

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

struct RelayServer::Impl {
  std::unique_ptr<httplib::Server> http;
  std::unique_ptr<RelayService> service;
  std::string baseUrl;
  int port = 0;
  bool tls = false;
  std::thread listener;  // "relay-listen": ends when stop() stops the server
  std::atomic<bool> listenReturned{false};
  std::once_flag stopped;

  void routes();
};

void RelayServer::Impl::routes() {
  httplib::Server& s = *http;
  RelayService& r = *service;
  using Handler = Answer (RelayService::*)(const Call&);
  auto on = [&](const char* method, const char* pattern, Handler h) {
    auto handler = [&r, h](const httplib::Request& req, httplib::Response& res) { send((r.*h)(callOf(req)), res); };
    if (std::string_view(method) == "GET")
      s.Get(pattern, handler);
    else
      s.Post(pattern, handler);
  };
  on("POST", "/v1/host/register", &RelayService::registerHost);
  on("POST", "/v1/host/resume", &RelayService::resume);
  on("GET", "/v1/host/next", &RelayService::next);
  on("POST", "/v1/host/reply", &RelayService::reply);
  on("POST", "/v1/host/event", &RelayService::event);
  on("POST", "/v1/host/feedback", &RelayService::feedback);
  on("POST", "/v1/host/close", &RelayService::close);
  on("GET", "/v1/host/whoami", &RelayService::whoami);
  on("POST", "/v1/agent/join", &RelayService::agentJoin);
  on("POST", "/v1/agent/request", &RelayService::agentSubmit);
  on("GET", "/v1/agent/events", &RelayService::agentEvents);
  on("GET", "/v1/agent/status", &RelayService::agentStatus);
  s.Get(R"(/v1/agent/reply/([^/]+))", [&r](const httplib::Request& req, httplib::Response& res) {
    send(r.agentReply(callOf(req), req.matches[1]), res);
  });
  s.Get(R"(/join/([^/]+))", [&r](const httplib::Request& req, httplib::Response& res) {
    send(r.joinScript(callOf(req), req.matches[1]), res);
  });
  s.Get("/healthz", [&r](const httplib::Request&, httplib::Response& res) { send(r.health(), res); });
  s.Get("/version.json", [&r](const httplib::Request&, httplib::Response& res) { send(r.versionJson(), res); });
  s.Get(R"(/dl/([^/]+))", [&r](const httplib::Request& req, httplib::Response& res) {
    send(r.download(req.matches[1]), res);
  });

  // A known path with another method is 405, not httplib's 404.
  auto wrongMethod = [](const httplib::Request&, httplib::Response& res) {
    send({405, "method not allowed"}, res);
  };
  const char* gets = R"(/v1/host/(next|whoami)|/v1/agent/(events|status|reply/[^/]+)|/join/[^/]+|/healthz|/version\.json|/dl/[^/]+)";
  const char* posts = R"(/v1/host/(register|resume|reply|event|feedback|close)|/v1/agent/(join|request))";
  s.Post(gets, wrongMethod).Put(gets, wrongMethod).Delete(gets, wrongMethod).Patch(gets, wrongMethod);
  s.Get(posts, wrongMethod).Put(posts, wrongMethod).Delete(posts, wrongMethod).Patch(posts, wrongMethod);

  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send({500, "internal error"}, res);
  });
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() { stop(); }

Result<std::unique_ptr<RelayServer>> RelayServer::start(const ServerOptions& options, std::unique_ptr<Store> store,
                                                        ServiceOptions serviceOptions) {
  Result<ListenAddress> addr = parseListen(options.listen);
  if (!addr.ok()) return addr.status();
  if (options.tlsCert.empty() != options.tlsKey.empty())
    return Status(Code::kInvalidArgument, "-tls-cert and -tls-key go together");

  auto impl = std::make_unique<Impl>();
  impl->tls = !options.tlsCert.empty();
  if (impl->tls) {
    auto ssl = std::make_unique<httplib::SSLServer>(options.tlsCert.c_str(), options.tlsKey.c_str());
    if (!ssl->is_valid())
      return Status(Code::kInvalidArgument, "cannot use the TLS certificate " + options.tlsCert + " with key " +
                                                options.tlsKey);
    impl->http = std::move(ssl);
  } else {
    impl->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl->http;
  size_t maxConnections = options.maxConnections;
  s.new_task_queue = [maxConnections] { return new GrowingPool(maxConnections); };
  s.set_tcp_nodelay(true);
  s.set_keep_alive_max_count(1000);
  s.set_keep_alive_timeout(5);  // an idle kept-alive connection holds a worker this long
  s.set_payload_max_length(serviceOptions.maxBody + (1u << 20));  // beyond it httplib answers 413 unread
  int listening = -1;
  s.set_socket_options([&listening](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A child the relay starts must not inherit the listening socket.
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    listening = sock;
  });

  if (addr->port == 0) {
    impl->port = s.bind_to_any_port(addr->host);
    if (impl->port < 0) return Status(Code::kUnavailable, "cannot listen on " + options.listen);
  } else {
    if (!s.bind_to_port(addr->host, addr->port)) return Status(Code::kUnavailable, "cannot listen on " + options.listen);
    impl->port = addr->port;
  }
  // httplib listens with a backlog of 5; every host reconnecting at once after
  // a restart would see its connection attempts dropped and retried for seconds.
  if (listening >= 0) ::listen(listening, kListenBacklog);
  std::string host = addr->host.find(':') != std::string::npos ? "[" + addr->host + "]" : addr->host;
  impl->baseUrl = options.publicUrl.empty()
                      ? (impl->tls ? "https://" : "http://") + host + ":" + std::to_string(impl->port)
                      : options.publicUrl;
  while (!impl->baseUrl.empty() && impl->baseUrl.back() == '/') impl->baseUrl.pop_back();
  if (!urlIsSafe(impl->baseUrl)) return Status(Code::kInvalidArgument, "-url: not a plain URL: " + impl->baseUrl);

  serviceOptions.publicUrl = impl->baseUrl;
  impl->service = std::make_unique<RelayService>(std::move(store), std::move(serviceOptions));
  impl->routes();
  httplib::Server* server = impl->http.get();
  std::atomic<bool>* returned = &impl->listenReturned;
  impl->listener = std::thread([server, returned] {
    server->listen_after_bind();
    *returned = true;
  });
  // stop() before the accept loop runs would be missed by it.
  while (!server->is_running() && !*returned) std::this_thread::yield();
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

const std::string& RelayServer::baseUrl() const { return impl_->baseUrl; }
int RelayServer::port() const { return impl_->port; }
bool RelayServer::tls() const { return impl_->tls; }
RelayService& RelayServer::service() { return *impl_->service; }

void RelayServer::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->service->shutdown();
    impl_->http->stop();
    if (impl_->listener.joinable()) impl_->listener.join();
  });
}

}  // namespace qel::relay
