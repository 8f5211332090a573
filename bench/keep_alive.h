// What the relay's HTTP benchmarks share: a plain HTTP/1.1 client on one kept
// connection (no library between the clock and the socket, so the relay and a
// reference server are timed through the same few lines), and a session made
// on a running qel-relayd with a signing device, as a host and its agent hold it.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "proto/records.h"
#include "sys/http_client.h"
#include "sys/text.h"
#include "test_device.h"

namespace qel::bench {

struct HttpAnswer {
  int status = 0;  // 0: the connection failed
  std::string body;
};

// One kept-alive connection to 127.0.0.1:port. One thread owns it.
class KeepAlive {
 public:
  explicit KeepAlive(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~KeepAlive() {
    if (fd_ >= 0) close(fd_);
  }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // Sends one request and reads its answer (Content-Length framed).
  HttpAnswer exchange(const std::string& request) {
    if (fd_ < 0 || !sendAll(request)) return {};
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return {};
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    HttpAnswer answer;
    answer.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    size_t length = 0;
    for (const std::string& line : split(head, "\r\n"))
      if (line.size() > 15 && equalFold(line.substr(0, 15), "content-length:"))
        length = std::strtoul(line.c_str() + 15, nullptr, 10);
    while (buffer_.size() < length)
      if (!fill()) return {};
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }

 private:
  bool sendAll(const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    char chunk[1 << 16];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;  // read past the last answer
};

// An HTTP/1.1 request as a client on a kept connection sends it.
inline std::string httpRequest(const std::string& method, const std::string& target, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// The device headers of a host call, signed now.
inline std::vector<std::pair<std::string, std::string>> hostHeaders(const testing::TestDevice& device,
                                                                    const std::string& token,
                                                                    const std::string& method,
                                                                    const std::string& path, const std::string& body) {
  auto h = device.sign(method, path, body);
  return {{"Authorization", "Bearer " + token}, {"X-QEL-Device", h.deviceId},  {"X-QEL-Device-Key", h.key},
          {"X-QEL-Device-TS", h.timestamp},     {"X-QEL-Device-Nonce", h.nonce}, {"X-QEL-Device-Sig", h.signature}};
}

// A session as its host and its agent hold it: registered by `device`, joined.
struct BenchSession {
  std::string hostToken, agentToken;
};

inline bool makeBenchSession(const std::string& url, const testing::TestDevice& device, BenchSession& out) {
  HttpClient client(std::chrono::seconds(30));
  HttpRequest r{"POST", url + "/v1/host/register", {}, R"({"kind":"session","name":"bench"})"};
  auto h = device.sign("POST", "/v1/host/register", r.body);
  r.headers = {{"X-QEL-Device", h.deviceId}, {"X-QEL-Device-Key", h.key}, {"X-QEL-Device-TS", h.timestamp},
               {"X-QEL-Device-Nonce", h.nonce}, {"X-QEL-Device-Sig", h.signature}};
  Result<HttpResponse> answer = client.send(r);
  if (!answer.ok() || answer->status != 200) return false;
  Result<RegisterResp> resp = decodeRegisterResp(answer->body);
  if (!resp.ok()) return false;
  out.hostToken = resp->hostToken;
  HttpRequest join{"POST", url + "/v1/agent/join", {}, R"({"code":")" + resp->code + R"("})"};
  answer = client.send(join);
  if (!answer.ok() || answer->status != 200) return false;
  size_t at = answer->body.find("\"agent_token\":\"");
  if (at == std::string::npos) return false;
  at += 15;
  out.agentToken = answer->body.substr(at, answer->body.find('"', at) - at);
  return true;
}

// The "id" of a compact JSON answer such as {"id":"q0123..."}; "" when none.
inline std::string idOf(const std::string& body) {
  size_t at = body.find("\"id\":\"");
  if (at == std::string::npos) return "";
  at += 6;
  return body.substr(at, body.find('"', at) - at);
}

// The median and the value at `fraction` (0.95: the 95th percentile) of `values`.
inline std::pair<double, double> medianAnd(std::vector<double> values, double fraction) {
  if (values.empty()) return {0, 0};
  std::sort(values.begin(), values.end());
  size_t at = std::min(values.size() - 1, static_cast<size_t>(static_cast<double>(values.size()) * fraction));
  return {values[values.size() / 2], values[at]};
}

}  // namespace qel::bench
