// One HTTP call as the relay's protocol sees it, and its answer: what the
// server hands to the RelayService and takes back. Plain data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device_check.h"
#include "sys/unique_fd.h"

namespace qel::relay {

// One call as the server received it.
struct Call {
  std::string method;  // "GET", "POST"
  std::string path;    // as sent, without the query
  std::string body;
  std::string bearer;      // the token of "Authorization: Bearer <token>"
  std::string accountKey;  // X-QEL-Key
  DeviceHeaders device;
  std::string remoteAddr;    // the TCP peer
  std::string forwardedFor;  // X-Forwarded-For, all of them comma-joined; believed only from trusted proxies
  std::map<std::string, std::string> query;
  std::string userAgent;  // as the client sent it: text of the agent's, for the audit trail
  // The web console's credentials: the Cookie header, the Origin header and
  // the X-QEL-Console header (its token against requests from other sites).
  std::string cookie;
  std::string origin;
  std::string consoleToken;
};

struct Answer {
  Answer(int status = 200, std::string body = "", std::string contentType = "text/plain; charset=utf-8")
      : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;  // further fields, such as Set-Cookie
  // A file sent in place of `body`, read piece by piece as the client takes it.
  std::shared_ptr<UniqueFd> file = nullptr;
};

// A whole non-negative number from the call's query, or `fallback` when absent or bad.
int64_t queryNumber(const Call& c, const std::string& key, int64_t fallback);

}  // namespace qel::relay
