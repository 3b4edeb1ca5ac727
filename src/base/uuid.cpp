/*
 * Builds version 4 and version 7 UUIDs as 16 bytes and writes them as text. The bytes are filled
 * first, with kernel randomness alone or with a millisecond time and ten random bytes, and the
 * version and variant bits are then written over them. No counter is kept, so ids from the same
 * millisecond have no set order.
 */
#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace quorvel::uuid {
namespace {

// getrandom() blocks only until the kernel's pool is first seeded, which is
// long past by the time a desktop program runs; a failure here leaves no
// sound id to make.
template <std::size_t N>
std::array<std::uint8_t, N> random_bytes() {
  std::array<std::uint8_t, N> bytes{};
  std::size_t filled = 0;
  while (filled < N) {
    const ssize_t n = ::getrandom(bytes.data() + filled, N - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    // getrandom may give fewer bytes than asked for, so the next round continues after them.
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

void set_version_and_variant(std::array<std::uint8_t, 16>& bytes, std::uint8_t version) {
  // The version replaces the high half: 0xAB with version 7 becomes 0x7B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | (version << 4));
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
}

}  // namespace

std::string to_text(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string random() {
  auto bytes = random_bytes<16>();
  set_version_and_variant(bytes, 4);
  return to_text(bytes);
}

std::array<std::uint8_t, 16> time_ordered_bytes(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random_bits) {
  std::array<std::uint8_t, 16> bytes{};
  // Highest byte first, with shifts of 40 down to 0, so byte order follows time.
  for (int i = 0; i < 6; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
  std::memcpy(bytes.data() + 6, random_bits.data(), random_bits.size());
  set_version_and_variant(bytes, 7);
  return bytes;
}

std::string time_ordered() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return to_text(time_ordered_bytes(static_cast<std::uint64_t>(ms), random_bytes<10>()));
}

}  // namespace quorvel::uuid
