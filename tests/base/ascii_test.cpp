/*
 * Checks the ASCII text helpers: case folding, trimming, hexadecimal digits, percent escapes and
 * decimal numbers. The tests walk through tables of inputs and expected results, with the current
 * input as the trace, and share no state. The tables dwell on the edges: bytes just outside a
 * range, escapes cut short, and input that must come back unchanged or be refused as a whole.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvel::ascii {
namespace {

TEST(Ascii, LowersAsciiLettersOnly) {
  const struct {
    std::string_view text, lowered;
  } cases[] = {
      {"", ""},
      {"Content-TYPE", "content-type"},
      {"@AZ[`az{", "@az[`az{"},             // the bytes around both letter ranges
      {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // UTF-8 bytes stay as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lower(c.text), c.lowered);
  }
}

TEST(Ascii, ComparesIgnoringCase) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Bearer", "bEARER", true},
      {"localhost", "LOCALHOST", true},
      {"100-continue", "100-Continue", true},
      {"identity", "identit", false},
      {"[", "{", false},                  // 0x20 apart, but not letters
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},    // É and é: a byte rule, not Unicode's
  };
  for (const auto& c : cases) {
    // A string_view has no + with a literal, so both texts are copied into strings for the trace.
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(equals_ignoring_case(c.a, c.b), c.equal);
    // Swapped arguments must give the same answer.
    EXPECT_EQ(equals_ignoring_case(c.b, c.a), c.equal);
  }
}

TEST(Ascii, TrimsSpacesAndTabsOnly) {
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\t bytes=0-1 \t", "bytes=0-1"},
      {"a \t b", "a \t b"},
      {"\r\nx\r\n", "\r\nx\r\n"},
      {"\vx\f", "\vx\f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim(c.text), c.trimmed);
  }
}

// Apart from the zero byte, the refused characters are the direct neighbours of the three digit
// ranges, such as '/' before '0' and ':' after '9'.
TEST(Ascii, ReadsHexadecimalDigits) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'\0', -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(hex_digit(c.c), c.value);
  }
  static_assert(hex_digit('e') == 14, "usable in constant expressions");
}

// "%%41" gives "%A": the first % is not followed by two hex digits, so it is kept and reading goes
// on at the next byte. A plus sign stays, unlike in form decoding.
TEST(Ascii, PercentDecodesWellFormedEscapesOnly) {
  const struct {
    std::string_view text;
    // Owned, unlike text: a view of the temporary string in the "%00" case would dangle once the
    // table is built.
    std::string decoded;
  } cases[] = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"%2Fhome%2fuser", "/home/user"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"%41", "A"},        // an escape that ends the text
      {"%00", std::string(1, '\0')},
      {"%", "%"},
      {"%4", "%4"},
      {"100%", "100%"},
      {"%4g%g4", "%4g%g4"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text), c.decoded);
  }
}

// The whole text must be digits: "1.5" gives nothing, not 1. Leading zeros pass, and 2^64 - 1 is
// the largest value taken.
TEST(Ascii, ParsesWholeDecimalNumbers) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_u64(c.text), c.value);
  }
}

}  // namespace
}  // namespace quorvel::ascii
