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

}  // namespace
}  // namespace quorvel::base64
