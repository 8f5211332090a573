// One HTTP call as the relay's protocol sees it, and its answer: what the
// server hands to the RelayService and takes back. Plain data.
#pragma once

#include <map>
#include <memory>
#include <string>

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
  std::string remoteAddr;
  std::map<std::string, std::string> query;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  // A file sent in place of `body`, read piece by piece as the client takes it.
  std::shared_ptr<UniqueFd> file = nullptr;
};

}  // namespace qel::relay
