/*
 * Names this computer to the relay and signs its calls. DeviceKeyFromSeed turns a 32-byte seed
 * into an Ed25519 signer and its public key once; DeviceIDFromRaw hashes an identifier into a
 * short id; SignDevice builds the DeviceMessage from the id, the current second, a fresh nonce,
 * the method, the endpoint and a SHA-256 of the body, signs it, and writes five headers. Every
 * OpenSSL call goes through the loaded libcrypto table, which must have loaded before a key is
 * made.
 */
#include "proto/device.h"

#include <algorithm>
#include <memory>

#include "proto/rand_hex.h"
#include "proto/records.h"
#include "sys/crypto_lib.h"
#include "sys/text.h"

namespace qel {
namespace {

// libcrypto, where it has loaded already: a key is made only once it has.
const CryptoLib& crypto() { return **cryptoLib(); }

struct MdCtxFree {
  // The deleter lets MdCtx free the signing context on every return from SignDevice.
  void operator()(EVP_MD_CTX* c) const { crypto().EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::string hexOf(const unsigned char* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High nibble first, so the byte 0x3c gives "3c".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  // SHA-256 of bytes in memory has no failure but memory exhaustion; a wrong
  // digest would be signed and sent, so that stops the program; so does a
  // libcrypto that cannot load, which libcurl itself needs.
  if (!cryptoLib().ok() ||
      crypto().EVP_Digest(data.data(), data.size(), digest.data(), &len, crypto().EVP_sha256(), nullptr) != 1 ||
      len != digest.size())
    std::abort();
  return digest;
}

std::string base64(const unsigned char* data, size_t n) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(data), n));
}


}  // namespace

Result<DeviceKey> DeviceKeyFromSeed(std::string_view seed) {
  DeviceKey key;
  // The length check comes first, so a wrong seed is refused even when libcrypto has not loaded.
  if (seed.size() != key.seed.size()) return Status(Code::kInvalidArgument, "an Ed25519 seed has 32 bytes");
  std::copy(seed.begin(), seed.end(), key.seed.begin());
  if (!cryptoLib().ok()) return cryptoLib().status();
  const CryptoLib& lib = crypto();
  key.signer.reset(lib.EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()),
                   lib.EVP_PKEY_free);
  size_t len = key.publicKey.size();
  // len goes in as the buffer size and comes back as the bytes written; anything but 32 is treated
  // as failure.
  if (!key.signer || lib.EVP_PKEY_get_raw_public_key(key.signer.get(), key.publicKey.data(), &len) != 1 ||
      len != key.publicKey.size())
    return Status(Code::kInternal, "cannot derive the Ed25519 public key");
  return key;
}

std::string DeviceIDFromRaw(std::string_view raw) {
  std::string t = toLower(trimSpace(raw));
  if (t.empty()) return "";
  // The zero byte separates the fixed prefix from the identifier, so no identifier can run into
  // the prefix.
  std::string input("qel-bridge/device/v1");
  input.push_back('\0');
  input += t;
  // 16 of the 32 digest bytes give the 32 hex digits of the id.
  return hexOf(sha256(input).data(), 16);
}

std::string HostEndpoint(std::string_view path) {
  size_t at = path.rfind("/v1/host/");
  // rfind keeps the last match: "/a/v1/host/x/v1/host/reply" gives "/v1/host/reply".
  return std::string(at == std::string_view::npos ? path : path.substr(at));
}

std::string DeviceMessage(std::string_view deviceId, int64_t timestamp, std::string_view nonce,
                          std::string_view method, std::string_view path, std::string_view body) {
  std::string upper(method);
  // Only ASCII letters are upper-cased, so the result does not depend on the locale.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::array<unsigned char, 32> digest = sha256(body);
  std::string out = "qel-device-v2\n";
  out.append(deviceId).append("\n");
  out.append(std::to_string(timestamp)).append("\n");
  out.append(nonce).append("\n");
  out.append(upper).append("\n");
  out.append(HostEndpoint(path)).append("\n");
  out.append(hexOf(digest.data(), digest.size()));
  return out;
}

Status SignDevice(HttpRequest& request, const DeviceKey& key, std::string_view deviceId, std::string_view method,
                  std::string_view path, std::string_view body, std::chrono::system_clock::time_point now) {
  // The same whole seconds go into the signed message and the TS header.
  int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // 16 random bytes as 32 hex digits make two calls in the same second sign different messages.
  std::string nonce = RandHex(16);
  std::string message = DeviceMessage(deviceId, seconds, nonce, method, path, body);

  EVP_PKEY* pkey = key.signer.get();
  if (!pkey) return Status(Code::kInternal, "cannot sign the request with the device key");
  MdCtx ctx(crypto().EVP_MD_CTX_new());
  // An Ed25519 signature is 64 bytes; any other length counts as failure.
  unsigned char sig[64];
  size_t sigLen = sizeof sig;
  // Ed25519 signs the message itself (no separate digest), so the digest is null.
  if (!ctx || crypto().EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey) != 1 ||
      crypto().EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      sigLen != sizeof sig)
    return Status(Code::kInternal, "cannot sign the request with the device key");

  // Headers are set only after signing succeeded, so a failure leaves the request untouched.
  request.setHeader("X-QEL-Device", std::string(deviceId));
  request.setHeader("X-QEL-Device-Key", base64(key.publicKey.data(), key.publicKey.size()));
  request.setHeader("X-QEL-Device-TS", std::to_string(seconds));
  request.setHeader("X-QEL-Device-Nonce", nonce);
  request.setHeader("X-QEL-Device-Sig", base64(sig, sizeof sig));
  return Status::Ok();
}

}  // namespace qel
