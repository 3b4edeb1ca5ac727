#include "net/curl_library.h"

#include <gtest/gtest.h>

namespace quorvel::net {
namespace {

TEST(CurlLibrary, TheInstalledLibraryResolvesEveryFunctionAndAMissingOneIsNamed) {
  auto loaded = curl_library();
  ASSERT_TRUE(loaded) << loaded.error();
#define QUORVEL_EXPECT_RESOLVED(name) EXPECT_NE((*loaded)->name, nullptr) << #name;
  QUORVEL_CURL_FUNCTIONS(QUORVEL_EXPECT_RESOLVED)
#undef QUORVEL_EXPECT_RESOLVED
  EXPECT_STREQ((*loaded)->curl_easy_strerror(CURLE_OK), "No error");

  auto missing = open_curl_library("libquorvel-no-such-curl.so.4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("The HTTP library is not available: libquorvel-no-such-curl.so.4: "))
      << missing.error();
}

}  // namespace
}  // namespace quorvel::net
