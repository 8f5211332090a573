#include "sys/crypto_lib.h"

#include <string>

#include "sys/shared_library.h"

namespace qel {
namespace {

// The library of OpenSSL's current ABI, the one the headers describe.
#ifdef __APPLE__
constexpr const char* kSoname = "libcrypto.3.dylib";
#else
constexpr const char* kSoname = "libcrypto.so.3";
#endif

Result<const CryptoLib*> load() {
  return openSharedLibrary<CryptoLib>(kSoname, [](void* handle, CryptoLib& lib, std::string& missing) {
#define QEL_CRYPTO_BIND(name) bindSymbol(handle, #name, lib.name, missing);
    QEL_LIBCRYPTO_CALLS(QEL_CRYPTO_BIND)
#undef QEL_CRYPTO_BIND
  });
}

}  // namespace

const Result<const CryptoLib*>& cryptoLib() {
  static const Result<const CryptoLib*> loaded = load();  // once, thread-safe
  return loaded;
}

}  // namespace qel
