/*
 * Checks a strict Base64 decoder and the matching encoder against fixed pairs of text and bytes.
 * Decoding yields either the bytes or an error that names the problem, with offsets counted from 0
 * and symbols given as byte values. Encoded output is also sent back through the decoder, which
 * must return the original bytes.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace quorvel::base64 {
namespace {

TEST(Base64, DecodesStrictStandardText) {
  const struct {
    std::string text, bytes;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAECAw==", std::string("\x00\x01\x02\x03", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_strict(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

// A bad symbol is reported before a bad length: "QUJD\nQUJD" has 9 characters, yet the newline,
// byte 10, is named. "QR==" fails because R stands for 17, binary 010001, and a single decoded
// byte leaves its low four bits over, which must be zero.
TEST(Base64, NamesTheFirstProblem) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"QUJD\nQUJD", "Invalid symbol 10, offset 4."},
      {"data:application/pdf;base64,QUJD", "Invalid symbol 58, offset 4."},
      {"QU-D", "Invalid symbol 45, offset 2."},
      {"QUJ_", "Invalid symbol 95, offset 3."},
      {"QQ=A", "Invalid symbol 61, offset 2."},   // padding inside the text
      {"=QUJ", "Invalid symbol 61, offset 0."},
      {"Q", "Invalid input length: 1"},
      {"QUJDQ", "Invalid input length: 5"},
      {"QQ", "Invalid padding"},                  // padding left off
      {"QUI", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI==", "Invalid padding"},
      {"QUJD====", "Invalid padding"},
      {"====", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},  // leftover bits set
      {"QUJ=", "Invalid last symbol 74, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_strict(c.text);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
}

TEST(Base64, EncodesPaddedInTheOriginalAlphabet) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\x00\x01\x02\x03", 4), "AAECAw=="},
      {"Gr\xc3\xbc\xc3\x9f", "R3LDvMOf"},  // "Grüß"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encode(c.bytes), c.text);
    EXPECT_EQ(decode_strict(encode(c.bytes)), c.bytes);
  }
  const std::string long_text(100'000, '\n');  // no line breaks, however long
  const std::string encoded = encode(long_text);
  // 100,000 bytes make 33,333 groups of three and one byte over, so 33,334 groups of four
  // characters.
  EXPECT_EQ(encoded.size(), 133'336u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  EXPECT_EQ(decode_strict(encoded), long_text);
}

}  // namespace
}  // namespace quorvel::base64
