#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "proto/rand_hex.h"
#include "sys/text.h"

namespace qel::relay {
namespace {

// Crockford's base-32 letters: no I, L, O or U to misread.
constexpr std::string_view kCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr size_t kCodeLength = 10;

}  // namespace

std::string newToken(std::string_view prefix) { return std::string(prefix) + RandHex(32); }

std::string newCode() {
  unsigned char bytes[kCodeLength];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // a guessable code would open the session
  std::string code;
  for (unsigned char b : bytes) code.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);  // 256 = 8 × 32: no bias
  return code;
}

std::string normalizeCode(std::string_view typed) {
  std::string code = trimSpace(typed);
  for (char& c : code)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return code;
}

bool looksLikeCode(std::string_view text) {
  if (text.size() != kCodeLength) return false;
  for (char c : text)
    if (kCodeAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qel::relay
