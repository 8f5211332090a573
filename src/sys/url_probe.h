// Taking a URL apart and testing whether its host and port accept a TCP
// connection, both through libcurl. Thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "sys/status.h"

namespace qel {

struct UrlAuthority {
  std::string host;  // as written, an IPv6 address in brackets: "[::1]"
  std::string port;  // empty when the URL names none
};

// The host and port of an absolute URL; an error for a URL that does not parse
// ("http://h:abc", "http://[::1").
Result<UrlAuthority> parseUrlAuthority(const std::string& url);

// Whether a TCP connection to host:port opens within `limit`, the name lookup
// included; it is closed again at once. No proxy is used.
bool tcpConnects(const std::string& host, const std::string& port, std::chrono::milliseconds limit);

}  // namespace qel
