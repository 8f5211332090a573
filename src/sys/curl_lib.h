// libcurl, opened on the first call that needs it rather than when the program
// starts: a run that only prints its version or usage then maps neither it nor
// the thirty-odd libraries it brings, which were most of the start-up time.
// The first call also runs curl_global_init, once, before any handle exists.
// Thread-safe. Only src/sys/ includes this header.
#pragma once

#include <curl/curl.h>

#include "sys/status.h"

namespace qel {

// The libcurl functions we call, named after them without the "curl_" prefix.
struct CurlLib {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_share_init) share_init;
  decltype(&curl_share_setopt) share_setopt;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

// The loaded and initialised library, or why it could not be had; the first
// call's answer holds for the whole process.
Result<const CurlLib*> curlLib();

}  // namespace qel
