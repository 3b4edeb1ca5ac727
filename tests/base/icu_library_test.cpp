#include "base/icu_library.h"

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "support/library_table.h"

namespace quorvel {
namespace {

TEST(IcuLibrary, LoadsTheInstalledLibraryAndNamesAMissingOne) {
  auto loaded = icu_library();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE((*loaded)->u_isUWhiteSpace(0x3000));  // ideographic space
  quorvel::testing::expect_missing_library_named(icu_library, "The Unicode library is not available: ");
}

// The classifications answer ASCII without ICU: each must agree with ICU's
// own answer for every ASCII character, and ICU's beyond it.
TEST(IcuLibrary, TheClassificationsAgreeWithIcuForEveryAsciiCharacter) {
  const IcuLibrary& icu = icu_library.loaded();
  for (char32_t c = 0; c < 0x100; ++c) {
    const auto u = static_cast<UChar32>(c);
    EXPECT_EQ(unicode::is_white_space(c), static_cast<bool>(icu.u_isUWhiteSpace(u))) << static_cast<int>(c);
    EXPECT_EQ(unicode::is_alphabetic(c), static_cast<bool>(icu.u_isUAlphabetic(u))) << static_cast<int>(c);
    EXPECT_EQ(unicode::is_letter(c), static_cast<bool>(icu.u_isalpha(u))) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace quorvel
