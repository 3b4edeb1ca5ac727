// libcurl, loaded with dlopen by the first HTTP request rather than linked:
// it and the TLS, compression and directory libraries it pulls in are a
// third of what start-up would otherwise map.
//
//   const CurlLibrary& curl = *TRY(curl_library());
//   CURL* easy = curl.curl_easy_init();
#pragma once

#include <curl/curl.h>

#include "base/shared_library.h"

namespace quorvel::net {

#define QUORVEL_CURL_FUNCTIONS(X) \
  X(curl_global_init)             \
  X(curl_easy_init)               \
  X(curl_easy_cleanup)            \
  X(curl_easy_setopt)             \
  X(curl_easy_getinfo)            \
  X(curl_easy_pause)              \
  X(curl_easy_strerror)           \
  X(curl_multi_init)              \
  X(curl_multi_cleanup)           \
  X(curl_multi_add_handle)        \
  X(curl_multi_remove_handle)     \
  X(curl_multi_perform)           \
  X(curl_multi_poll)              \
  X(curl_multi_wakeup)            \
  X(curl_multi_info_read)         \
  X(curl_slist_append)            \
  X(curl_slist_free_all)

struct CurlLibrary {
  QUORVEL_LIBRARY_TABLE(CurlLibrary, QUORVEL_CURL_FUNCTIONS)
};

// libcurl, initialised once loaded; on failure, "The HTTP library is not
// available: " and the loader's reason.
extern LazyLibrary<CurlLibrary> curl_library;

}  // namespace quorvel::net
