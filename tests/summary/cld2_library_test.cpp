#include "summary/cld2_library.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvel::summary {
namespace {

TEST(Cld2Library, TheInstalledLibraryResolvesEveryFunctionAndAMissingOneIsNamed) {
  auto loaded = cld2_library();
  ASSERT_TRUE(loaded) << loaded.error();
#define QUORVEL_EXPECT_RESOLVED(name, symbol, type) EXPECT_NE((*loaded)->name, nullptr) << #name;
  QUORVEL_CLD2_FUNCTIONS(QUORVEL_EXPECT_RESOLVED)
#undef QUORVEL_EXPECT_RESOLVED
  // The symbol is the overload the entry's type names: a call through it works.
  constexpr std::string_view text = "Das ist ein ganz gewöhnlicher deutscher Satz über das Wetter von morgen.";
  CLD2::Language top3[3];
  int percent3[3];
  int text_bytes = 0;
  bool reliable = false;
  EXPECT_EQ((*loaded)->DetectLanguageSummary(text.data(), static_cast<int>(text.size()), true, top3, percent3,
                                             &text_bytes, &reliable),
            CLD2::GERMAN);

  auto missing = open_cld2_library("libquorvel-no-such-cld2.so.0");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().starts_with("The language detection library is not available: libquorvel-no-such-cld2.so.0: "))
      << missing.error();
}

}  // namespace
}  // namespace quorvel::summary
