#include "sys/crypto_lib.h"

#include <dlfcn.h>

#include <string>

namespace qel {
namespace {

// The library of OpenSSL's current ABI, the one the headers describe.
#ifdef __APPLE__
constexpr const char* kSoname = "libcrypto.3.dylib";
#else
constexpr const char* kSoname = "libcrypto.so.3";
#endif

template <typename F>
void bind(void* handle, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (!fn && missing.empty()) missing = name;
}

Result<const CryptoLib*> load() {
  // Kept open for the process: keys and hashes use it until _exit.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return Status(Code::kInternal, std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown error"));
  }
  CryptoLib lib;
  std::string missing;
#define QEL_CRYPTO_BIND(name) bind(handle, #name, lib.name, missing);
  QEL_LIBCRYPTO_CALLS(QEL_CRYPTO_BIND)
#undef QEL_CRYPTO_BIND
  if (!missing.empty()) return Status(Code::kInternal, std::string(kSoname) + " lacks " + missing);
  return static_cast<const CryptoLib*>(new CryptoLib(lib));
}

}  // namespace

const Result<const CryptoLib*>& cryptoLib() {
  static const Result<const CryptoLib*> loaded = load();  // once, thread-safe
  return loaded;
}

}  // namespace qel
