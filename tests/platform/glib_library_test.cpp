/*
 * Loads two shared libraries, makes one real call through each returned table to show that its
 * functions can be reached, then hands the same loader to a helper with the start of the error
 * expected for a missing library.
 */
#include "platform/glib_library.h"

#include <gtest/gtest.h>

#include "support/library_table.h"

namespace quorvel::platform {
namespace {

TEST(GlibLibrary, LoadsTheInstalledLibraryAndNamesAMissingOne) {
  auto loaded = glib_library();
  ASSERT_TRUE(loaded) << loaded.error();
  // A length of -1 makes GLib read up to the terminating NUL. The result is newly allocated, so it
  // goes back through the table's g_free.
  gchar* escaped = (*loaded)->g_markup_escape_text("a<b", -1);
  EXPECT_STREQ(escaped, "a&lt;b");
  (*loaded)->g_free(escaped);
  quorvel::testing::expect_missing_library_named(glib_library, "GLib's D-Bus library is not available: ");
}

TEST(SecretLibrary, LoadsTheInstalledLibraryAndNamesAMissingOne) {
  auto loaded = secret_library();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_NE((*loaded)->secret_error_get_quark(), 0u);
  quorvel::testing::expect_missing_library_named(secret_library, "the Secret Service library is not available: ");
}

}  // namespace
}  // namespace quorvel::platform
