#include "base/icu_library.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace quorvel {
namespace {

TEST(IcuLibrary, TheInstalledLibraryResolvesEveryFunctionAndAMissingOneIsNamed) {
  auto loaded = icu_library();
  ASSERT_TRUE(loaded) << loaded.error();
#define QUORVEL_EXPECT_RESOLVED(name) EXPECT_NE((*loaded)->name, nullptr) << #name;
  QUORVEL_ICU_FUNCTIONS(QUORVEL_EXPECT_RESOLVED)
#undef QUORVEL_EXPECT_RESOLVED
  EXPECT_TRUE((*loaded)->u_isUWhiteSpace(0x3000));  // ideographic space

  auto missing = open_icu_library("libquorvel-no-such-icuuc.so.72");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("The Unicode library is not available: libquorvel-no-such-icuuc.so.72: "))
      << missing.error();
}

// The classifications answer ASCII without ICU: each must agree with ICU's
// own answer for every ASCII character, and ICU's beyond it.
TEST(IcuLibrary, TheClassificationsAgreeWithIcuForEveryAsciiCharacter) {
  auto loaded = icu_library();
  ASSERT_TRUE(loaded) << loaded.error();
  const IcuLibrary& icu = **loaded;
  for (char32_t c = 0; c < 0x100; ++c) {
    const auto u = static_cast<UChar32>(c);
    EXPECT_EQ(unicode::is_white_space(c), static_cast<bool>(icu.u_isUWhiteSpace(u))) << static_cast<int>(c);
    EXPECT_EQ(unicode::is_alphabetic(c), static_cast<bool>(icu.u_isUAlphabetic(u))) << static_cast<int>(c);
    EXPECT_EQ(unicode::is_letter(c), static_cast<bool>(icu.u_isalpha(u))) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace quorvel
