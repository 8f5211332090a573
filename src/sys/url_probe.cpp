/*
 * Both functions load libcurl through curlLib and tie each handle to a deleter holding that table,
 * so cleanup runs on every return path. parseUrlAuthority reads host and port from a parsed URL
 * handle; tcpConnects opens one connection and stops there.
 */
#include "sys/url_probe.h"

#include <memory>

#include "sys/curl_lib.h"

namespace qel {
namespace {

struct UrlDeleter {
  const CurlLib* lib;
  void operator()(CURLU* u) const { lib->url_cleanup(u); }
};
struct EasyDeleter {
  const CurlLib* lib;
  void operator()(CURL* c) const { lib->easy_cleanup(c); }
};

std::string part(const CurlLib& c, CURLU* url, CURLUPart which) {
  char* text = nullptr;
  // A missing part, such as an absent port, or any failure reads as an empty string; libcurl's own
  // free releases the text.
  if (c.url_get(url, which, &text, 0) != CURLUE_OK || !text) return "";
  std::string out(text);
  c.free(text);
  return out;
}

}  // namespace

Result<UrlAuthority> parseUrlAuthority(const std::string& url) {
  Result<const CurlLib*> lib = curlLib();
  if (!lib.ok()) return Status(Code::kInternal, "parse " + url + ": " + lib.status().message());
  const CurlLib& c = **lib;
  std::unique_ptr<CURLU, UrlDeleter> parsed(c.url(), UrlDeleter{&c});
  if (!parsed) return Status(Code::kInternal, "parse " + url + ": out of memory");
  // CURLU_NON_SUPPORT_SCHEME lets schemes that libcurl cannot fetch parse too.
  CURLUcode rc = c.url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Status(Code::kInvalidArgument, "parse " + url + ": " + c.url_strerror(rc));
  return UrlAuthority{part(c, parsed.get(), CURLUPART_HOST), part(c, parsed.get(), CURLUPART_PORT)};
}

bool tcpConnects(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
  Result<const CurlLib*> lib = curlLib();
  if (!lib.ok()) return false;
  const CurlLib& c = **lib;
  std::unique_ptr<CURL, EasyDeleter> curl(c.easy_init(), EasyDeleter{&c});
  if (!curl) return false;
  std::string url = "http://" + host + ":" + port + "/";
  c.easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // CONNECT_ONLY stops once the connection is made, so no HTTP request is sent; the http scheme
  // only gives the URL a form libcurl takes.
  c.easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  c.easy_setopt(curl.get(), CURLOPT_PROXY, "");  // the probe itself goes direct
  c.easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
  c.easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  return c.easy_perform(curl.get()) == CURLE_OK;
}

}  // namespace qel
