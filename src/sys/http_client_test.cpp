/*
 * Tests HttpClient::stream against a loopback server that answers one request with fixed bytes.
 * Each test builds a OneAnswerServer from the raw answer, streams a GET to its url(), and checks
 * which statuses and body bytes reached the sink and whether the call ended OK. The server keeps
 * the connection open after answering, so a body shorter than its Content-Length stalls until the
 * client's time limit.
 */
#include "sys/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qel {
namespace {

using namespace std::chrono_literals;

// A server for one call on a loopback port: it reads the request, writes
// `answer` and keeps the connection open (a stalled body) until it is destroyed.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_, 1), 0);
    // Port 0 in bind lets the system pick a free port; getsockname reads back which one, for
    // url().
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      conn_ = accept(listen_, nullptr, nullptr);
      std::string request;
      char buf[4096];
      // Reads only until the blank line that ends the headers, since a GET sends no body.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(conn_, buf, sizeof buf);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
      }
      (void)!write(conn_, answer_.data(), answer_.size());
    });
  }
  // Joins first: the thread blocks in accept until the test's call connects, so each server must
  // be called once before it is destroyed.
  ~OneAnswerServer() {
    thread_.join();
    if (conn_ >= 0) close(conn_);
    close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/dl/x"; }

 private:
  std::string answer_;
  int listen_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Received {
  std::vector<int> statuses;
  std::string body;
  HttpSink sink() {
    return {[this](int status) {
              statuses.push_back(status);
              return true;
            },
            [this](std::string_view chunk) {
              body.append(chunk);
              return true;
            }};
  }
};

TEST(HttpStream, HandsOverTheStatusThenTheBody) {
  // The interim 100 answer is skipped by the header callback (status below 200), so only 200
  // reaches the sink.
  OneAnswerServer server("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  Received got;
  EXPECT_TRUE(HttpClient(10s).stream({"GET", server.url(), {}, ""}, got.sink()).ok());
  EXPECT_EQ(got.statuses, std::vector<int>{200});
  EXPECT_EQ(got.body, "hello");
}

// A body that stalls is known to have begun: the status came, then the time ran out.
TEST(HttpStream, AStalledBodyFailsAfterItsStatus) {
  // Both bodies fall short of Content-Length 5, and the open connection leaves the client waiting
  // until its 300 ms limit.
  for (std::string body : {"", "hel"}) {
    OneAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n" + body);
    Received got;
    EXPECT_FALSE(HttpClient(300ms).stream({"GET", server.url(), {}, ""}, got.sink()).ok());
    EXPECT_EQ(got.statuses, std::vector<int>{200});
    EXPECT_EQ(got.body, body);
  }
}

TEST(HttpStream, TheSinkCanStopAtTheStatus) {
  OneAnswerServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  std::string body;
  HttpSink sink{[](int status) { return status == 200; },
                [&](std::string_view chunk) {
                  body.append(chunk);
                  return true;
                }};
  // onStatus returns false for 404, so the transfer stops before any body chunk and stream reports
  // the stop as not OK.
  EXPECT_FALSE(HttpClient(10s).stream({"GET", server.url(), {}, ""}, sink).ok());
  EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace qel
