/*
 * Checks the device headers on a call. Each header's form is checked first, then that the
 * timestamp lies within kSignatureWindowSeconds of now, then the Ed25519 signature over
 * DeviceMessage of the id, time, nonce, method, path and body, using OpenSSL. No device header at
 * all gives kNotFound, and any malformed or failing one gives kPermissionDenied, so callers can
 * tell an unsigned call from a badly signed one. On success a DeviceProof carries the id, the
 * re-encoded key, the time and the nonce.
 */
#include "device_check.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>

#include "proto/device.h"
#include "proto/records.h"

namespace qel::relay {
namespace {

// Upper-case hex is refused, so each id and nonce has one text.
bool isLowerHex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status denied(std::string reason) { return Status(Code::kPermissionDenied, std::move(reason)); }

// The key is the 32 raw bytes. Ed25519 verifies in one pass with no separate digest, so the digest
// arguments are null. Any failed step returns false, and the unique_ptrs free the key and context.
bool verifyEd25519(const std::string& publicKey, const std::string& signature, const std::string& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

bool DeviceHeaders::any() const {
  // One header alone counts as an attempt, so partial headers are denied rather than treated as
  // unsigned.
  return !deviceId.empty() || !key.empty() || !timestamp.empty() || !nonce.empty() || !signature.empty();
}

Result<DeviceProof> checkDeviceSignature(const DeviceHeaders& h, std::string_view method, std::string_view path,
                                         std::string_view body, int64_t now) {
  if (!h.any()) return Status(Code::kNotFound, "the call is not signed by a device");
  // 32 lower-case hex characters, which is 16 bytes.
  if (!isLowerHex(h.deviceId, 32)) return denied("bad X-QEL-Device");
  if (!isLowerHex(h.nonce, 32)) return denied("bad X-QEL-Device-Nonce");
  Result<std::string> key = base64Decode(h.key);
  // Ed25519 keys are 32 bytes and signatures 64 bytes.
  if (!key.ok() || key->size() != 32) return denied("bad X-QEL-Device-Key");
  Result<std::string> signature = base64Decode(h.signature);
  if (!signature.ok() || signature->size() != 64) return denied("bad X-QEL-Device-Sig");

  int64_t ts = 0;
  const char* end = h.timestamp.data() + h.timestamp.size();
  auto [at, ec] = std::from_chars(h.timestamp.data(), end, ts);
  // Empty, non-numeric, trailing text, "+5" and negative times are all refused.
  if (h.timestamp.empty() || ec != std::errc() || at != end || ts < 0) return denied("bad X-QEL-Device-TS");
  // The window is symmetric: if it were 300, then with now = 1000 the times 700 through 1300 pass.
  if (ts < now - kSignatureWindowSeconds || ts > now + kSignatureWindowSeconds)
    return denied("the device signature's time is too far from the relay's clock (check this computer's clock)");

  // Signing method, path and body ties the signature to this one call.
  std::string message = DeviceMessage(h.deviceId, ts, h.nonce, method, path, body);
  if (!verifyEd25519(*key, *signature, message)) return denied("the device signature does not match this call");
  // Different base64 texts for the same key bytes give one stored form.
  return DeviceProof{h.deviceId, base64Encode(*key), ts, h.nonce};  // canonical form: one key, one text
}

}  // namespace qel::relay
