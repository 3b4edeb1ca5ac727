/*
 * Checks UUIDs in two ways: version 7 bytes built from a fixed time and fixed random bytes, where
 * the whole text is known, and freshly made ids, where shape, uniqueness, embedded time and order
 * are checked.
 */
#include "base/uuid.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/regex.h"

namespace quorvel::uuid {
namespace {

std::uint64_t unix_ms_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// The leading 48 bits of a version 7 text, as milliseconds.
std::uint64_t millis_of(const std::string& text) {
  // Skips the dash at index 8: 8 and 4 hex digits make 48 bits, so "017f22e2-79b0-..." is read as
  // 017f22e279b0.
  return std::stoull(text.substr(0, 8) + text.substr(9, 4), nullptr, 16);
}

TEST(UuidTest, TimeOrderedBytesFollowTheRfcExample) {
  // RFC 9562, appendix A.6: 2022-02-22T19:22:22Z with its random fields.
  const std::array<std::uint8_t, 10> random_bits = {0x0C, 0xC3, 0x18, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F};
  // The version takes the high four bits of the first random byte, so 0x0C becomes 0x7c; the
  // variant takes the top two bits of the third, so 0x18 becomes 0x98.
  EXPECT_EQ(to_text(time_ordered_bytes(0x017F22E279B0, random_bits)), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  // Whatever the random bytes, the version and variant bits are set.
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(to_text(time_ordered_bytes(0, ones)), "00000000-0000-7fff-bfff-ffffffffffff");
  EXPECT_EQ(to_text(time_ordered_bytes(0xFFFFFFFFFFFF, {})), "ffffffff-ffff-7000-8000-000000000000");
}

TEST(UuidTest, MadeIdsHaveTheirVersionAndAreDistinct) {
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex v7("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string a = random();
    const std::string b = time_ordered();
    EXPECT_TRUE(std::regex_match(a, v4)) << a;
    EXPECT_TRUE(std::regex_match(b, v7)) << b;
    EXPECT_TRUE(seen.insert(a).second) << a;
    EXPECT_TRUE(seen.insert(b).second) << b;
  }
}

TEST(UuidTest, TimeOrderedIdsCarryTheClockAndSortByIt) {
  const std::uint64_t before = unix_ms_now();
  const std::string first = time_ordered();
  const std::uint64_t after = unix_ms_now();
  EXPECT_GE(millis_of(first), before) << first;
  EXPECT_LE(millis_of(first), after) << first;

  // Moves the clock on to a later millisecond, so that the order below rests on the timestamp and
  // not on the bits after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string later = time_ordered();
  EXPECT_GT(millis_of(later), millis_of(first));
  // Comparing text is enough, as the timestamp comes first in lowercase hex of fixed width.
  EXPECT_LT(first, later);
}

}  // namespace
}  // namespace quorvel::uuid
