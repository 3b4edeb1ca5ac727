#include "net/curl_library.h"

#include "base/shared_library.h"

namespace quorvel::net {

Result<CurlLibrary> open_curl_library(const std::string& name) {
  auto lib = TRY(SharedLibrary::open(name, "The HTTP library is not available: "));
  CurlLibrary table;
  QUORVEL_CURL_FUNCTIONS(QUORVEL_RESOLVE_FROM_LIB)
  return table;
}

Result<const CurlLibrary*> curl_library() {
  static LoadOnce<CurlLibrary> once;
  return once.get([]() -> Result<CurlLibrary> {
    // The soname libcurl has kept since its 7.16 interface.
    CurlLibrary curl = TRY(open_curl_library("libcurl.so.4"));
    if (CURLcode rc = curl.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return Errf("The HTTP library could not start: {}", curl.curl_easy_strerror(rc));
    return curl;
  });
}

}  // namespace quorvel::net
