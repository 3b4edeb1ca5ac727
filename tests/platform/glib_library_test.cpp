#include "platform/glib_library.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(GlibLibrary, TheInstalledLibraryResolvesEveryFunctionAndAMissingOneIsNamed) {
  auto loaded = glib_library();
  ASSERT_TRUE(loaded) << loaded.error();
#define QUORVEL_EXPECT_RESOLVED(name) EXPECT_NE((*loaded)->name, nullptr) << #name;
  QUORVEL_GLIB_FUNCTIONS(QUORVEL_EXPECT_RESOLVED)
#undef QUORVEL_EXPECT_RESOLVED
  gchar* escaped = (*loaded)->g_markup_escape_text("a<b", -1);
  EXPECT_STREQ(escaped, "a&lt;b");
  (*loaded)->g_free(escaped);

  auto missing = open_glib_library("libquorvel-no-such-gio.so.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("GLib's D-Bus library is not available: libquorvel-no-such-gio.so.0: "))
      << missing.error();
}

TEST(SecretLibrary, TheInstalledLibraryResolvesEveryFunctionAndAMissingOneIsNamed) {
  auto loaded = secret_library();
  ASSERT_TRUE(loaded) << loaded.error();
#define QUORVEL_EXPECT_RESOLVED(name) EXPECT_NE((*loaded)->name, nullptr) << #name;
  QUORVEL_SECRET_FUNCTIONS(QUORVEL_EXPECT_RESOLVED)
#undef QUORVEL_EXPECT_RESOLVED
  EXPECT_NE((*loaded)->secret_error_get_quark(), 0u);

  auto missing = open_secret_library("libquorvel-no-such-secret.so.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("the Secret Service library is not available: libquorvel-no-such-secret.so.0: "))
      << missing.error();
}

}  // namespace
}  // namespace quorvel::platform
