#include <gtest/gtest.h>

#include "base/unicode.h"
#include "database/repositories/transcript.h"

namespace quorvel::database {
namespace {

std::string ascii_with_hit_at(size_t at, size_t total = 1000) {
  std::string text(total, 'x');
  text.replace(at, 5, "HELLO");
  return text;
}

TEST(MatchContext, ByteWindowAroundTheHit) {
  struct Case {
    std::string text, query, expected;
  };
  const std::string at500 = ascii_with_hit_at(500);
  const std::string at100 = ascii_with_hit_at(100);
  const std::string at101 = ascii_with_hit_at(101);
  const std::string near_end = ascii_with_hit_at(990);
  const std::string long_text(300, 'a');
  const Case cases[] = {
      {at500, "hello", "..." + at500.substr(400, 205) + "..."},
      {at100, "hello", at100.substr(0, 205) + "..."},
      {at101, "hello", "..." + at101.substr(1, 205) + "..."},
      {near_end, "HeLLo", "..." + near_end.substr(890)},
      {"a meeting today", "MEETING", "a meeting today"},
      {long_text, "zzz", long_text.substr(0, 200)},
      {long_text, "", long_text.substr(0, 100) + "..."},
      {"short", "", "short"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(build_match_context(c.text, c.query), c.expected) << c.query;
}

TEST(MatchContext, NeverCutsACharacterAndFindsTheRealHit) {
  struct Case {
    std::string text, query, must_contain;
  };
  // Two-byte letters straddle the 100-byte edges.
  std::string greek;
  for (int i = 0; i < 120; ++i) greek += "\u03b1";
  // Each "İ" lowers to three bytes from two, so offsets in the lowered copy
  // run ahead of the text by one byte per "İ".
  std::string dotted;
  for (int i = 0; i < 150; ++i) dotted += "\u0130";
  const Case cases[] = {
      {greek + "needle" + greek, "NEEDLE", "needle"},
      {dotted + "needle" + std::string(300, 'z'), "needle", "needle"},
      {"x" + greek + "\u00c9t\u00c9" + greek, "\u00e9t\u00e9", "\u00c9t\u00c9"},
      {dotted, "\u0069\u0307", "\u0130"},
  };
  for (const auto& c : cases) {
    const std::string snippet = build_match_context(c.text, c.query);
    EXPECT_TRUE(unicode::is_valid_utf8(snippet)) << c.query;
    EXPECT_NE(snippet.find(c.must_contain), std::string::npos) << c.query;
  }
  // The window stays about 100 bytes on each side of the real hit.
  const std::string snippet = build_match_context(dotted + "needle" + std::string(300, 'z'), "needle");
  const size_t hit = snippet.find("needle");
  EXPECT_GE(hit, 100u);
  EXPECT_LE(hit, 106u);
  EXPECT_TRUE(snippet.ends_with(std::string(100, 'z') + "..."));

  // Letters whose lower case is longer or shorter than they are move the
  // hit in the lowered copy but not in the text: the window is 100 bytes
  // of the text on each side.
  std::string growing;  // "Ⱥ" lowers to three bytes from two
  for (int i = 0; i < 150; ++i) growing += "\u023a";
  EXPECT_EQ(build_match_context(growing + "Needle" + growing, "nEEDLE"),
            "..." + growing.substr(200) + "Needle" + growing.substr(0, 100) + "...");
  // The two letters that lower to ASCII ones take part in a match.
  EXPECT_EQ(build_match_context("a \u212ane \u0130t", "kne"), "a \u212ane \u0130t");
  EXPECT_EQ(build_match_context("x\u0130y", "i"), "x\u0130y");
  EXPECT_EQ(build_match_context(std::string(200, 'q') + "\u212a" + std::string(200, 'q'), "K"),
            "..." + std::string(100, 'q') + "\u212a" + std::string(100, 'q') + "...");

  // Fallback counts characters, not bytes.
  EXPECT_EQ(build_match_context(greek + greek, "zzz"), greek + greek.substr(0, 160));
}

}  // namespace
}  // namespace quorvel::database
