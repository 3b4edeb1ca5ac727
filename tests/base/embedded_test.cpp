/*
 * Compares an embedded file with its expected 14 bytes, including the zero byte in the middle.
 */
#include "base/embedded.h"

#include <string>

#include <gtest/gtest.h>

QUORVEL_DECLARE_EMBEDDED(test_sample);

TEST(EmbeddedTest, BytesMatchTheFile) {
  auto bytes = QUORVEL_EMBEDDED(test_sample);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            std::string("embedded\0bytes", 14));
}
