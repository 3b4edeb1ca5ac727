#include "base/unicode.h"

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/without_libraries.h"

namespace quorvel::unicode {
namespace {

TEST(UnicodeTest, ToLowerUsesTheFullMapping) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"Claude-3 OPUS", "claude-3 opus"},
      {"ÀÉÎÕÜ Ñ", "àéîõü ñ"},
      {"İstanbul", "i\xCC\x87stanbul"},  // one character becomes two
      {"ΟΔΟΣ", "οδος"},                  // final sigma at the end of a word
      {"ΣΑΣ ΣΑΣ", "σας σας"},
      {"ẞ", "ß"},
      {"Ⅻ", "ⅻ"},
      {"日本語", "日本語"},
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},  // a bad byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(UnicodeTest, TrimRemovesWhiteSpacePropertyCharacters) {
  struct Case {
    std::string in, both, start, end;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"  Alpha ", "Alpha", "Alpha ", "  Alpha"},
      {"\t\r\nx y\n", "x y", "x y\n", "\t\r\nx y"},
      // no-break space, em space, ideographic space, line separator, NEL
      {"\xC2\xA0\xE2\x80\x83x\xE3\x80\x80\xE2\x80\xA8\xC2\x85", "x",
       "x\xE3\x80\x80\xE2\x80\xA8\xC2\x85", "\xC2\xA0\xE2\x80\x83x"},
      // zero-width space and BOM are not White_Space
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF",
       "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},
      // bad sequences at the end: a stray trail byte, a cut em space, four trail bytes
      {"x\x80 \xE2\x80\x83", "x\x80", "x\x80 \xE2\x80\x83", "x\x80"},
      {" \xE2\x80", "\xE2\x80", "\xE2\x80", " \xE2\x80"},
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.both) << c.in;
    EXPECT_EQ(trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(trim_end(c.in), c.end) << c.in;
    EXPECT_EQ(is_blank(c.in), c.both.empty()) << c.in;
  }
}

TEST(UnicodeTest, SplitWhiteSpaceGivesTheRunsBetweenSpaces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space(""), V{});
  EXPECT_EQ(split_white_space(" \t "), V{});
  EXPECT_EQ(split_white_space("llama3:8b  abc123\t4.7 GB   2 days ago\r"),
            (V{"llama3:8b", "abc123", "4.7", "GB", "2", "days", "ago"}));
  EXPECT_EQ(split_white_space("a\xE3\x80\x80" "b"), (V{"a", "b"}));
}

TEST(UnicodeTest, CharacterClasses) {
  struct Case {
    char32_t c;
    bool space, alphabetic, letter;
  };
  const Case cases[] = {
      {U'a', false, true, true},        {U'Z', false, true, true},
      {U'5', false, false, false},      {U'_', false, false, false},
      {U' ', true, false, false},       {0x00A0, true, false, false},
      {0x3000, true, false, false},     {0x200B, false, false, false},
      {0x00AA, false, true, true},      {U'ß', false, true, true},
      {U'日', false, true, true},       {0x2160, false, true, false},  // Roman numeral one
      {0x0345, false, true, false},     // combining ypogegrammeni
      {0xFFFD, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_white_space(c.c), c.space) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic) << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(is_letter(c.c), c.letter) << std::hex << static_cast<unsigned>(c.c);
  }
}

// The check skips ASCII eight bytes at a time: a sequence anywhere in or
// after such a run must still be judged.
TEST(UnicodeTest, ValidityHoldsAtEveryPlaceInLongText) {
  struct Piece {
    std::string bytes;
    bool valid;
  };
  const Piece pieces[] = {
      {"\xC3\xA9", true},       {"\xE2\x82\xAC", true},  {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},          {"\x80", false},          {"\xED\xA0\x80", false},
      {"\xC0\xAF", false},      {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},
  };
  for (const auto& piece : pieces) {
    for (size_t at = 0; at <= 20; ++at) {
      for (size_t after : {size_t{0}, size_t{3}, size_t{17}}) {
        const std::string text = std::string(at, 'a') + piece.bytes + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), piece.valid) << at << " " << after;
      }
    }
  }
}

// Judged against ICU's decoder: every text of one or two bytes, every
// three-byte text with a lead byte beyond 0xBF, and four-byte texts with
// every four-byte lead and a spread of tails.
TEST(UnicodeTest, ValidityAgreesWithIcuOnEveryShortText) {
  const auto icu_valid = [](const std::string& text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
      UChar32 c = 0;
      U8_NEXT(s, i, n, c);
      if (c < 0) return false;
    }
    return true;
  };
  size_t mismatches = 0;
  const auto check = [&](const std::string& text) {
    if (is_valid_utf8(text) != icu_valid(text) && ++mismatches <= 5) ADD_FAILURE() << ::testing::PrintToString(text);
  };
  std::string text;
  for (uint32_t v = 0; v < (1u << 16); ++v) {
    text = {static_cast<char>(v)};
    if (v < 256) check(text);
    text = {static_cast<char>(v >> 8), static_cast<char>(v)};
    check(text);
  }
  // Three bytes: every lead byte that starts a sequence, every tail.
  for (uint32_t v = 0xC0u << 16; v < (1u << 24); ++v) {
    text = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    check(text);
  }
  for (uint32_t lead = 0xF0; lead <= 0xF7; ++lead) {
    for (uint32_t rest = 0; rest < (1u << 24); rest += 61) {
      text = {static_cast<char>(lead), static_cast<char>(rest >> 16), static_cast<char>(rest >> 8),
              static_cast<char>(rest)};
      check(text);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(UnicodeTest, DecodingCountsCharactersNotBytes) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("héllo"), 5u);
  EXPECT_EQ(count_chars("😀x"), 2u);
  EXPECT_EQ(count_chars("a\xFF\xFE" "b"), 4u);
  EXPECT_TRUE(is_valid_utf8("héllo 😀"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong

  std::string_view text = "é😀";
  std::size_t pos = 0;
  EXPECT_EQ(next_char(text, pos), U'é');
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(next_char(text, pos), U'😀');
  EXPECT_EQ(pos, 6u);
}

// The operations have no error to give: without ICU, the first character
// beyond ASCII stops the process with the loader's reason, whichever
// operation meets it first; ASCII alone needs no ICU.
TEST(UnicodeWithoutIcu, TheFirstCharacterBeyondAsciiStopsTheProcessNamingTheLibrary) {
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"to_lower", [] { (void)to_lower("ÉCOLE"); }},
      {"is_white_space", [] { (void)is_white_space(0x3000); }},
      {"is_alphabetic", [] { (void)is_alphabetic(U'é'); }},
      {"is_letter", [] { (void)is_letter(U'ж'); }},
      {"trim", [] { (void)trim("\u3000text\u3000"); }},
  };
  if (auto which = quorvel::testing::child_case()) {
    if (to_lower("ABC") != "abc" || !is_white_space(' ') || trim(" a ") != "a") std::_Exit(3);
    for (const auto& [name, call] : cases)
      if (name == *which) call();
    std::_Exit(0);
  }
  for (const auto& [name, call] : cases) {
    const auto child = quorvel::testing::run_without_libraries({"libicuuc.so"}, name);
    EXPECT_EQ(child.exit_code, 127) << name << "\n" << child.output;
    EXPECT_NE(child.output.find("The Unicode library is not available: "), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("libicuuc.so."), std::string::npos) << child.output;
  }
}

}  // namespace
}  // namespace quorvel::unicode
