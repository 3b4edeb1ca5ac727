#include "summary/cld2_library.h"

#include <gtest/gtest.h>

#include <string_view>

#include "support/library_table.h"

namespace quorvel::summary {
namespace {

TEST(Cld2Library, LoadsTheInstalledLibraryAndNamesAMissingOne) {
  auto loaded = cld2_library();
  ASSERT_TRUE(loaded) << loaded.error();
  // The symbol is the overload the entry's type names: a call through it works.
  constexpr std::string_view text = "Das ist ein ganz gewöhnlicher deutscher Satz über das Wetter von morgen.";
  CLD2::Language top3[3];
  int percent3[3];
  int text_bytes = 0;
  bool reliable = false;
  EXPECT_EQ((*loaded)->DetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top3, percent3,
                                             &text_bytes, &reliable),
            CLD2::GERMAN);
  quorvel::testing::expect_missing_library_named(cld2_library, "The language detection library is not available: ");
}

}  // namespace
}  // namespace quorvel::summary
