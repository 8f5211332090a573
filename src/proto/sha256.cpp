/*
 * Computes SHA-256 through the crypto library's EVP digest calls, with the library types kept
 * inside Ctx. Ctx's members are initialised in declaration order, so each step runs only if the
 * one before succeeded. Any failure clears ok, after which update does nothing and hexDigest
 * returns empty text.
 */
#include "proto/sha256.h"

#include "sys/crypto_lib.h"

namespace qel {

struct Sha256::Ctx {
  const CryptoLib* lib = cryptoLib().valueOr(nullptr);
  EVP_MD_CTX* md = lib ? lib->EVP_MD_CTX_new() : nullptr;
  bool ok = md && lib->EVP_DigestInit_ex(md, lib->EVP_sha256(), nullptr) == 1;
  ~Ctx() {
    if (md) lib->EVP_MD_CTX_free(md);
  }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {}
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (ctx_->ok) ctx_->ok = ctx_->lib->EVP_DigestUpdate(ctx_->md, data.data(), data.size()) == 1;
}

std::string Sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed hash gives no digest, which matches no published one.
  if (!ctx_->ok || ctx_->lib->EVP_DigestFinal_ex(ctx_->md, digest, &len) != 1) return "";
  // Finalising clears ok, so a second hexDigest call returns empty text instead of finalising the
  // context again.
  ctx_->ok = false;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.hexDigest();
}

}  // namespace qel
