// libcrypto, opened on the first hash, signature or base64 decode rather than
// when the program starts: a run that only prints its version or usage does
// not map it nor resolve its thousands of relocations. libcurl loads the same
// copy when it is opened. Thread-safe.
#pragma once

#include <openssl/evp.h>

#include "sys/status.h"

#define QEL_LIBCRYPTO_CALLS(X)                                                                              \
  X(EVP_DecodeBlock) X(EVP_Digest) X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestSign)            \
  X(EVP_DigestSignInit) X(EVP_DigestUpdate) X(EVP_MD_CTX_free) X(EVP_MD_CTX_new)        \
  X(EVP_PKEY_free) X(EVP_PKEY_get_raw_public_key) X(EVP_PKEY_new_raw_private_key) X(EVP_sha256)

namespace qel {

// The libcrypto functions we call, under their own names.
struct CryptoLib {
#define QEL_CRYPTO_MEMBER(name) decltype(&::name) name = nullptr;
  QEL_LIBCRYPTO_CALLS(QEL_CRYPTO_MEMBER)
#undef QEL_CRYPTO_MEMBER
};

// The loaded library, or why it could not be had; the first call's answer
// holds for the whole process.
const Result<const CryptoLib*>& cryptoLib();

}  // namespace qel
