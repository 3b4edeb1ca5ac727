/*
 * Calls one function through the loaded table, so a table that loads but does not work fails too,
 * and checks how a missing library's error begins.
 */
#include "platform/pulse_library.h"

#include <gtest/gtest.h>

#include "support/library_table.h"

namespace quorvel::platform {
namespace {

TEST(PulseLibrary, LoadsTheInstalledLibraryAndNamesAMissingOne) {
  auto loaded = pulse_library();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_STREQ((*loaded)->pa_strerror(PA_OK), "OK");
  quorvel::testing::expect_missing_library_named(pulse_library, "the sound server's library is not available: ");
}

}  // namespace
}  // namespace quorvel::platform
