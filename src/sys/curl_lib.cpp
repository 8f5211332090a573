/*
 * load binds libcurl's functions into a CurlLib through openSharedLibrary, then runs
 * curl_global_init through a pointer bound only for that call. curlLib keeps load's result in a
 * function-local static, so binding and initialisation happen once and every caller gets that same
 * result, a failure included.
 */
#include "sys/curl_lib.h"

#include <mutex>
#include <string>

#include "sys/shared_library.h"

namespace qel {
namespace {

// The library of libcurl's current ABI, the one the headers describe.
#ifdef __APPLE__
constexpr const char* kSoname = "/usr/lib/libcurl.4.dylib";
#else
// The bare soname lets the dynamic loader search its usual paths.
constexpr const char* kSoname = "libcurl.so.4";
#endif

Result<const CurlLib*> load() {
  // Needed only during loading, so it is kept outside CurlLib.
  decltype(&curl_global_init) globalInit = nullptr;
  Result<const CurlLib*> lib = openSharedLibrary<CurlLib>(kSoname, [&](void* handle, CurlLib& lib, std::string& missing) {
    bindSymbol(handle, "curl_easy_init", lib.easy_init, missing);
    bindSymbol(handle, "curl_easy_setopt", lib.easy_setopt, missing);
    bindSymbol(handle, "curl_easy_perform", lib.easy_perform, missing);
    bindSymbol(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
    bindSymbol(handle, "curl_easy_reset", lib.easy_reset, missing);
    bindSymbol(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
    bindSymbol(handle, "curl_easy_strerror", lib.easy_strerror, missing);
    bindSymbol(handle, "curl_share_init", lib.share_init, missing);
    bindSymbol(handle, "curl_share_setopt", lib.share_setopt, missing);
    bindSymbol(handle, "curl_slist_append", lib.slist_append, missing);
    bindSymbol(handle, "curl_slist_free_all", lib.slist_free_all, missing);
    bindSymbol(handle, "curl_url", lib.url, missing);
    bindSymbol(handle, "curl_url_set", lib.url_set, missing);
    bindSymbol(handle, "curl_url_get", lib.url_get, missing);
    bindSymbol(handle, "curl_url_cleanup", lib.url_cleanup, missing);
    bindSymbol(handle, "curl_url_strerror", lib.url_strerror, missing);
    bindSymbol(handle, "curl_free", lib.free, missing);
    bindSymbol(handle, "curl_global_init", globalInit, missing);
  });
  // A missing symbol fails before global init, so globalInit is never called while null.
  if (!lib.ok()) return lib.status();
  // Not thread-safe in libcurl: the once around this call is what orders it
  // before every other use of the library.
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return Status(Code::kInternal, std::string(kSoname) + ": global init failed (" + (*lib)->easy_strerror(rc) + ")");
  return lib;
}

}  // namespace

Result<const CurlLib*> curlLib() {
  static const Result<const CurlLib*> loaded = load();  // once, thread-safe
  // Returns a copy of the cached Result, whose value is a pointer to the shared CurlLib.
  return loaded;
}

}  // namespace qel
