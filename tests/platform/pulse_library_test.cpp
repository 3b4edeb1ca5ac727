#include "platform/pulse_library.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

TEST(PulseLibrary, TheInstalledLibraryResolvesEveryFunctionAndAMissingOneIsNamed) {
  auto loaded = pulse_library();
  ASSERT_TRUE(loaded) << loaded.error();
#define QUORVEL_EXPECT_RESOLVED(name) EXPECT_NE((*loaded)->name, nullptr) << #name;
  QUORVEL_PULSE_FUNCTIONS(QUORVEL_EXPECT_RESOLVED)
#undef QUORVEL_EXPECT_RESOLVED
  EXPECT_STREQ((*loaded)->pa_strerror(PA_OK), "OK");

  auto missing = open_pulse_library("libquorvel-no-such-pulse.so.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("the sound server's library is not available: libquorvel-no-such-pulse.so.0: "))
      << missing.error();
}

}  // namespace
}  // namespace quorvel::platform
