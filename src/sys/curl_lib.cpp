#include "sys/curl_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace qel {
namespace {

// The library of libcurl's current ABI, the one the headers describe.
#ifdef __APPLE__
constexpr const char* kSoname = "/usr/lib/libcurl.4.dylib";
#else
constexpr const char* kSoname = "libcurl.so.4";
#endif

template <typename F>
bool bind(void* handle, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (!fn && missing.empty()) missing = name;
  return fn != nullptr;
}

Result<const CurlLib*> load() {
  // Kept open for the process: handles and threads use it until _exit.
  void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return Status(Code::kInternal, std::string("cannot load ") + kSoname + ": " + (why ? why : "unknown error"));
  }
  CurlLib lib{};
  std::string missing;
  bind(handle, "curl_easy_init", lib.easy_init, missing);
  bind(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  bind(handle, "curl_easy_perform", lib.easy_perform, missing);
  bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  bind(handle, "curl_easy_reset", lib.easy_reset, missing);
  bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  bind(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  bind(handle, "curl_share_init", lib.share_init, missing);
  bind(handle, "curl_share_setopt", lib.share_setopt, missing);
  bind(handle, "curl_slist_append", lib.slist_append, missing);
  bind(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  bind(handle, "curl_url", lib.url, missing);
  bind(handle, "curl_url_set", lib.url_set, missing);
  bind(handle, "curl_url_get", lib.url_get, missing);
  bind(handle, "curl_url_cleanup", lib.url_cleanup, missing);
  bind(handle, "curl_url_strerror", lib.url_strerror, missing);
  bind(handle, "curl_free", lib.free, missing);
  decltype(&curl_global_init) globalInit = nullptr;
  bind(handle, "curl_global_init", globalInit, missing);
  if (!missing.empty()) return Status(Code::kInternal, std::string(kSoname) + " lacks " + missing);
  // Not thread-safe in libcurl: the once around this call is what orders it
  // before every other use of the library.
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return Status(Code::kInternal, std::string(kSoname) + ": global init failed (" + lib.easy_strerror(rc) + ")");
  return static_cast<const CurlLib*>(new CurlLib(lib));
}

}  // namespace

Result<const CurlLib*> curlLib() {
  static const Result<const CurlLib*> loaded = load();  // once, thread-safe
  return loaded;
}

}  // namespace qel
