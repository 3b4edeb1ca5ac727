#include "net/curl_library.h"

namespace quorvel::net {

namespace {

Status start_curl(const CurlLibrary& curl) {
  if (CURLcode rc = curl.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return Errf("The HTTP library could not start: {}", curl.curl_easy_strerror(rc));
  return Ok();
}

}  // namespace

// The soname libcurl has kept since its 7.16 interface.
constinit LazyLibrary<CurlLibrary> curl_library{{"libcurl.so.4", "The HTTP library is not available: "}, start_curl};

}  // namespace quorvel::net
