// HTTP over libcurl: one call at a time per send(), any number of threads at
// once. Connections are kept alive across calls and threads by one process-wide
// transport, made (and libcurl loaded) by the first call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/status.h"

namespace qel {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Sets a header, replacing any earlier value of the same name (any case).
  void setHeader(const std::string& name, const std::string& value);
  // The value of a header (any case), empty when absent.
  std::string header(const std::string& name) const;
  // The path of the URL, without query: "/ack/qel/v1/host/next".
  std::string path() const;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "200 OK"
  std::string body;
};

// Where a streamed answer goes: its status first, then its body in chunks as
// they arrive. Either may return false to stop the transfer.
struct HttpSink {
  std::function<bool(int status)> onStatus;
  std::function<bool(std::string_view chunk)> onChunk;
};

class HttpClient {
 public:
  // `timeout` bounds each whole call, connecting and reading the answer included.
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Sends the request; a transport failure (no answer) is a non-OK status whose
  // message names the call. At most `maxBody` bytes of the answer are kept
  // (0: all); reading stops there.
  Result<HttpResponse> send(const HttpRequest& request, size_t maxBody = 0) const;

  // Sends a GET and hands the answer to `sink` as it arrives, so a large body
  // needs no more memory than a chunk. Not OK when the transfer did not end
  // well: a transport failure before or during the body (the time limit
  // included), or a stop asked by the sink.
  Status stream(const HttpRequest& request, const HttpSink& sink) const;

 private:
  std::chrono::milliseconds timeout_;
};

// Chooses the proxy for a URL: nullopt leaves libcurl's usual *_proxy variables
// in charge, "" connects directly, anything else is the proxy to use.
using ProxyChooser = std::function<std::optional<std::string>(const std::string& url)>;
// REQUIRES: start-up, before any call is sent.
void setProxyChooser(ProxyChooser chooser);

// "503 Service Unavailable" for a status code without a reason of its own.
std::string statusTextFor(int status);

}  // namespace qel
