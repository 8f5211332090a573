// One connection: read a request's headers within the header deadline, ask
// the handler whether and how much body to read, read it within the body
// deadline (counting a chunked body as it comes), hand the request over and
// write its answer, then wait for the next one no longer than the idle limit.
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <fcntl.h>

#include <cstring>
#include <memory>

#include "http/loop.h"
#include "sys/text.h"

namespace qel::relay::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

std::string decodePercent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// The call as the relay sees it, from the parsed headers.
Call headOf(const bhttp::request_parser<bhttp::string_body>& parser, const std::string& remoteAddr) {
  const auto& req = parser.get();
  Call c;
  c.method = std::string(req.method_string());
  std::string_view target = req.target();
  size_t q = target.find('?');
  c.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos)
    for (const std::string& pair : split(std::string(target.substr(q + 1)), "&")) {
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      c.query.emplace(decodePercent(pair.substr(0, eq)),
                      eq == std::string::npos ? "" : decodePercent(std::string_view(pair).substr(eq + 1)));
    }
  auto field = [&](const char* name) { return std::string(req[name]); };
  std::string auth = field("Authorization");
  if (auth.size() > 7 && equalFold(auth.substr(0, 7), "Bearer ")) c.bearer = trimSpace(auth.substr(7));
  c.accountKey = field("X-QEL-Key");
  c.device.deviceId = field("X-QEL-Device");
  c.device.key = field("X-QEL-Device-Key");
  c.device.timestamp = field("X-QEL-Device-TS");
  c.device.nonce = field("X-QEL-Device-Nonce");
  c.device.signature = field("X-QEL-Device-Sig");
  c.remoteAddr = remoteAddr;
  c.userAgent = field("User-Agent");
  for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it)
    c.forwardedFor += (c.forwardedFor.empty() ? "" : ",") + std::string(it->value());
  c.cookie = field("Cookie");
  c.origin = field("Origin");
  c.consoleToken = field("X-QEL-Console");
  return c;
}

template <class Stream>
class Session;

// What the handler holds on to: it keeps its connection until the answer is
// written, and a held call's timer fires even when the client has gone.
template <class Stream>
class ResponderImpl final : public Responder, public std::enable_shared_from_this<ResponderImpl<Stream>> {
 public:
  ResponderImpl(Loop& loop, std::shared_ptr<Session<Stream>> session) : loop_(loop), session_(std::move(session)) {}

  void send(Answer answer) override {
    asio::post(loop_.io, [self = this->shared_from_this(), answer = std::move(answer)]() mutable {
      if (self->answered_) return;
      self->answered_ = true;
      if (self->timer_) self->timer_->cancel();
      self->gone_ = nullptr;
      if (std::shared_ptr<Session<Stream>> session = std::move(self->session_)) session->answer(std::move(answer));
    });
  }

  void onGone(std::function<void()> gone) override {
    asio::post(loop_.io, [self = this->shared_from_this(), gone = std::move(gone)]() mutable {
      if (self->answered_) return;
      if (self->clientGone_) return gone();
      self->gone_ = std::move(gone);
    });
  }

  // The client closed while its call was served; on the loop thread.
  void clientGone() {
    if (answered_ || clientGone_) return;
    clientGone_ = true;
    session_.reset();  // nothing will be written to it
    if (gone_) std::exchange(gone_, nullptr)();
  }

  void holdUntil(Clock::time_point deadline, std::function<void()> expired) override {
    asio::post(loop_.io, [self = this->shared_from_this(), deadline, expired = std::move(expired)]() mutable {
      if (self->answered_ || self->timer_) return;
      self->timer_.emplace(self->loop_.io, deadline);
      self->timer_->async_wait([self, expired = std::move(expired)](beast::error_code ec) {
        if (!ec && !self->answered_) expired();
      });
    });
  }

 private:
  Loop& loop_;
  std::shared_ptr<Session<Stream>> session_;  // until answered or gone; loop thread
  bool answered_ = false;                     // loop thread
  bool clientGone_ = false;                   // loop thread
  std::function<void()> gone_;                // loop thread
  std::optional<asio::steady_timer> timer_;  // loop thread
};

template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Loop& loop, std::string remoteAddr, Args&&... args)
      : loop_(loop), stream_(std::forward<Args>(args)...), remoteAddr_(std::move(remoteAddr)) {
    ++loop_.open;
  }
  ~Session() override {
    loop_.markBusy(this);
    if (counted) --loop_.open;
    if (fileResponse_) --loop_.files;
  }

  void start() {
    loop_.markIdle(this);
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      lowest().expires_after(loop_.limits.headerTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->readHead(true);
      });
    } else {
      readHead(true);
    }
  }

  void shed() override { close(); }

  // The handler's answer, on the loop thread.
  void answer(Answer a) {
    responder_.reset();
    if (a.file && a.status == 200) return answerFile(std::move(a));
    auto res = std::make_unique<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(a.status), 11);
    if (a.status != 204) {
      if (a.status >= 300 && !a.body.empty() && a.body.back() != '\n') a.body += '\n';
      res->set(bhttp::field::content_type, a.contentType);
      res->body() = std::move(a.body);
    }
    for (auto& [name, value] : a.headers) res->insert(name, value);
    res->keep_alive(keepAlive_);
    res->prepare_payload();
    response_ = std::move(res);
    lowest().expires_after(loop_.limits.bodyTimeout);
    bhttp::async_write(stream_, *response_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->response_.reset();
      self->written(ec);
    });
  }

 private:
  // A file goes out a piece at a time through a small buffer, however large
  // it is; each piece, not the whole, must leave within the body deadline, so
  // a big download on a slow link is not cut off while it moves.
  void answerFile(Answer a) {
    // A download holds a second descriptor for as long as its client takes:
    // files count against the connections' budget, and downloads may hold at
    // most a quarter of it, so stalled ones leave the rest to every other call.
    if (loop_.files >= std::max<size_t>(1, loop_.limits.maxConnections / 4))
      return answer({503, "too many downloads at once; try again shortly"});
    auto res = std::make_unique<bhttp::response<bhttp::file_body>>(bhttp::status::ok, 11);
    beast::file file;
    file.native_handle(::fcntl(a.file->get(), F_DUPFD_CLOEXEC, 0));
    beast::error_code ec;
    if (file.is_open()) res->body().reset(std::move(file), ec);
    if (!res->body().is_open() || ec) return answer({500, "cannot read the download"});
    res->set(bhttp::field::content_type, a.contentType);
    res->keep_alive(keepAlive_);
    res->prepare_payload();
    fileResponse_ = std::move(res);
    ++loop_.files;
    fileWriter_.emplace(*fileResponse_);
    writeFilePiece();
  }

  void writeFilePiece() {
    lowest().expires_after(loop_.limits.bodyTimeout);
    bhttp::async_write_some(stream_, *fileWriter_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && !self->fileWriter_->is_done()) return self->writeFilePiece();
      self->fileWriter_.reset();
      self->fileResponse_.reset();
      --self->loop_.files;
      self->written(ec);
    });
  }

  bool writing() const { return response_ || fileResponse_; }

  // After an answer was written (or failed to be).
  void written(beast::error_code ec) {
    if (ec || !keepAlive_) return close();
    if (!watching_) return readHead(false);
    // The watch still reads: it now waits for the next request, idle.
    loop_.markIdle(this);
    lowest().expires_after(loop_.limits.idleTimeout);
    nextAfterWatch_ = true;
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void close() {
    beast::error_code ignored;
    lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    lowest().close();
  }

  void freshParser() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(loop_.limits.maxHeaderBytes));
    parser_->body_limit(boost::none);  // decided per request, once its headers are in
  }

  // The next request: a fresh connection (or bytes already here) gets the
  // header deadline at once; a kept-alive one first waits idle for a byte.
  void readHead(bool fresh) {
    loop_.markIdle(this);
    freshParser();
    if (fresh || buffer_.size() > 0) {
      lowest().expires_after(loop_.limits.headerTimeout);
      return readHeader();
    }
    if (buffer_.capacity() > 0) buffer_.shrink_to_fit();  // an idle or held connection keeps no buffer
    lowest().expires_after(loop_.limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(512), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->lowest().expires_after(self->loop_.limits.headerTimeout);
      self->readHeader();
    });
  }

  void readHeader() {
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onHeader(ec);
    });
  }

  void onHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse({431, "request headers too large"});
    if (ec) return close();  // the deadline, the client's close, or bytes that are not HTTP
    loop_.markBusy(this);
    lowest().expires_never();
    keepAlive_ = parser_->get().keep_alive();
    Call head = headOf(*parser_, remoteAddr_);
    bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (!hasBody) {
      parser_.reset();
      return serve(std::move(head));
    }
    loop_.offload([handler = loop_.handler, &io = loop_.io, self = this->shared_from_this(),
                   head = std::move(head)]() mutable {
      Admission admission = handler->admit(head);
      asio::post(io, [self = std::move(self), head = std::move(head), admission = std::move(admission)]() mutable {
        self->onAdmission(std::move(head), std::move(admission));
      });
    });
  }

  void onAdmission(Call head, Admission admission) {
    if (admission.refusal) return refuse(std::move(*admission.refusal));
    if (parser_->content_length().value_or(0) > admission.bodyLimit) return refuse({413, admission.tooLarge});
    parser_->body_limit(admission.bodyLimit);
    tooLarge_ = std::move(admission.tooLarge);
    lowest().expires_after(loop_.limits.bodyTimeout);
    if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = this->shared_from_this(), head = std::move(head)](beast::error_code ec, size_t) mutable {
                          if (ec) return self->close();
                          self->readBody(std::move(head));
                        });
      return;
    }
    readBody(std::move(head));
  }

  void readBody(Call head) {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = this->shared_from_this(), head = std::move(head)](beast::error_code ec, size_t) mutable {
                        if (ec == bhttp::error::body_limit) return self->refuse({413, self->tooLarge_});
                        if (ec) return self->close();
                        self->lowest().expires_never();
                        head.body = std::move(self->parser_->get().body());
                        self->parser_.reset();
                        self->serve(std::move(head));
                      });
  }

  void serve(Call call) {
    if (buffer_.size() == 0 && buffer_.capacity() > 0) buffer_.shrink_to_fit();
    auto responder = std::make_shared<ResponderImpl<Stream>>(loop_, this->shared_from_this());
    responder_ = responder;
    if (keepAlive_ && buffer_.size() == 0) watch();
    loop_.offload([handler = loop_.handler, call = std::move(call), responder]() mutable {
      handler->serve(std::move(call), std::move(responder));
    });
  }

  // While a call is served, one byte is read ahead: the client's close ends
  // its held call at once, and a byte of its next request waits in buffer_.
  void watch() {
    watching_ = true;
    stream_.async_read_some(asio::buffer(&peek_, 1), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->watching_ = false;
      if (ec) {
        if (auto r = self->responder_.lock()) r->clientGone();
        if (self->nextAfterWatch_ || !self->writing()) return self->close();
        return;  // the answer being written ends in an error and closes
      }
      auto room = self->buffer_.prepare(n);
      std::memcpy(room.data(), &self->peek_, n);
      self->buffer_.commit(n);
      if (self->nextAfterWatch_) {
        self->nextAfterWatch_ = false;
        self->readHead(false);
      }
    });
  }

  // An answer given without reading the rest of the request: the connection ends after it.
  void refuse(Answer a) {
    loop_.markBusy(this);
    keepAlive_ = false;
    parser_.reset();
    answer(std::move(a));
  }

  Loop& loop_;
  Stream stream_;
  std::string remoteAddr_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::unique_ptr<bhttp::response<bhttp::string_body>> response_;  // while it is written
  std::unique_ptr<bhttp::response<bhttp::file_body>> fileResponse_;  // while it is written
  std::optional<bhttp::response_serializer<bhttp::file_body>> fileWriter_;
  std::string tooLarge_;
  bool keepAlive_ = true;
  std::weak_ptr<ResponderImpl<Stream>> responder_;  // of the call being served
  bool watching_ = false;        // the read-ahead of watch() is pending
  bool nextAfterWatch_ = false;  // answered: the read-ahead's byte starts the next request
  char peek_ = 0;
};

}  // namespace

void serveConnection(Loop& loop, asio::ip::tcp::socket socket) {
  beast::error_code ec;
  asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  std::string addr = peer.address().to_string();
  if (loop.tls) {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(loop, addr, std::move(socket), *loop.tls);
    s->start();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(loop, addr, std::move(socket));
    s->start();
  }
}

}  // namespace qel::relay::http
