/*
 * Checks that the installed HTTP library loads and answers a call, and that a missing one is
 * reported under a fixed message prefix.
 */
#include "net/curl_library.h"

#include <gtest/gtest.h>

#include "support/library_table.h"

namespace quorvel::net {
namespace {

TEST(CurlLibrary, LoadsTheInstalledLibraryAndNamesAMissingOne) {
  auto loaded = curl_library();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_STREQ((*loaded)->curl_easy_strerror(CURLE_OK), "No error");
  quorvel::testing::expect_missing_library_named(curl_library, "The HTTP library is not available: ");
}

}  // namespace
}  // namespace quorvel::net
