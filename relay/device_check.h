// Checks the five device headers of a host call: a well-formed device id, key,
// timestamp and nonce, a timestamp within the window around now, and an Ed25519
// signature by that key over the device message of this very call. Whether the
// nonce is new and the key is the session's own is the caller's business.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/status.h"

namespace qel::relay {

struct DeviceHeaders {
  std::string deviceId, key, timestamp, nonce, signature;  // as received; empty when absent
  bool any() const;
};

struct DeviceProof {
  std::string deviceId;
  std::string key;  // Base64 public key, re-encoded canonically
  int64_t timestamp = 0;
  std::string nonce;
};

// How far a signature's timestamp may be from the relay's clock, either way.
constexpr int64_t kSignatureWindowSeconds = 300;

// kNotFound when the call carries no device header at all; kPermissionDenied
// with the reason for anything else that is not a valid signature.
Result<DeviceProof> checkDeviceSignature(const DeviceHeaders& headers, std::string_view method,
                                         std::string_view path, std::string_view body, int64_t now);

}  // namespace qel::relay
