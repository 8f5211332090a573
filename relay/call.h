// One HTTP call as the relay's protocol sees it, and its answer: what the
// server hands to the RelayService and takes back. Plain data.
#pragma once

#include <map>
#include <string>

#include "device_check.h"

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
};

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};

}  // namespace qel::relay
