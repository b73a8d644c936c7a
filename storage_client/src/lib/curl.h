#pragma once
// Run-time loading of libcurl.
//
// The preloaded library may depend on nothing beyond the C and C++ runtimes
// at load time, and most jobs never talk to the storage service, so libcurl
// (with its TLS stack) is opened with dlopen when the first session is set
// up, and only the functions listed here are resolved. The header is
// included for its declarations only; nothing links libcurl.
//
// Thread safety: curl() may be called from any thread; the first call loads
// the library and runs curl_global_init once (before any other thread can
// use the table); later calls return the same table or the same cached
// error. The table is never unloaded.
#include <curl/curl.h>

#include <string>

#include "vantelo/util/result.h"

namespace vantelo::storage_client {

inline constexpr const char* CURL_LIBRARY = "libcurl.so.4";

struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The loaded table, or the text "could not load libcurl.so.4: <reason>".
util::Result<const Curl*> curl();

}  // namespace vantelo::storage_client
