// A device identity for tests that speak to a relay as a host would: a fixed
// seed gives the key, and sign() gives the five device headers for a call.
//
//   TestDevice device(1);
//   DeviceHeaders h = device.sign("GET", "/v1/host/next", "");
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "proto/device.h"
#include "sys/http_client.h"

namespace qel::testing {

struct SignedHeaders {
  std::string deviceId, key, timestamp, nonce, signature;
};

class TestDevice {
 public:
  // Devices made from different numbers have different keys and ids.
  explicit TestDevice(int n) {
    std::string seed(32, '\x5a');
    for (int i = 0; i < 4; ++i) seed[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    key_ = *DeviceKeyFromSeed(seed);
    id_ = DeviceIDFromRaw("test-device-" + std::to_string(n));
  }

  const std::string& id() const { return id_; }

  SignedHeaders sign(std::string_view method, std::string_view path, std::string_view body,
                     std::chrono::system_clock::time_point at = std::chrono::system_clock::now()) const {
    HttpRequest r;
    (void)SignDevice(r, key_, id_, method, path, body, at);
    return {r.header("X-QEL-Device"), r.header("X-QEL-Device-Key"), r.header("X-QEL-Device-TS"),
            r.header("X-QEL-Device-Nonce"), r.header("X-QEL-Device-Sig")};
  }

 private:
  DeviceKey key_;
  std::string id_;
};

}  // namespace qel::testing
