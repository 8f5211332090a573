// Device ids, the signed device message and the five device headers that name
// this computer and sign a relay call with its Ed25519 key. Pure apart from the
// random nonce; thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sys/http_client.h"
#include "sys/status.h"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace qel {

// An Ed25519 private key (RFC 8032): the 32-byte seed it is derived from, the
// public key that goes with it, and the signer made from the seed once (deriving
// it costs more than a signature), so OpenSSL stays out of this header.
struct DeviceKey {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> publicKey{};
  std::shared_ptr<evp_pkey_st> signer;
};

// The key of a 32-byte seed; any other length is kInvalidArgument.
Result<DeviceKey> DeviceKeyFromSeed(std::string_view seed);

// 32 lowercase hex digits: the first 16 bytes of SHA-256 over
// "qel-bridge/device/v1", a zero byte and the trimmed, lower-cased identifier.
// A blank identifier gives "".
std::string DeviceIDFromRaw(std::string_view raw);

// The endpoint part of a URL path: from the last "/v1/host/" on, or the whole
// path when it has none ("/ack/qel/v1/host/next" gives "/v1/host/next").
std::string HostEndpoint(std::string_view path);

// The bytes that are signed: "qel-device-v2", the device id, the timestamp,
// the nonce, the upper-cased method and HostEndpoint(path), each followed by
// "\n", then the SHA-256 of the body in lowercase hex with nothing after it.
std::string DeviceMessage(std::string_view deviceId, int64_t timestamp, std::string_view nonce,
                          std::string_view method, std::string_view path, std::string_view body);

// Sets X-QEL-Device, -Key, -TS, -Nonce and -Sig on `request`, each replacing
// an earlier value, for a call of `method` to `path` carrying exactly `body`.
// On failure (the signer could not run) no header is touched.
Status SignDevice(HttpRequest& request, const DeviceKey& key, std::string_view deviceId, std::string_view method,
                  std::string_view path, std::string_view body, std::chrono::system_clock::time_point now);

}  // namespace qel
