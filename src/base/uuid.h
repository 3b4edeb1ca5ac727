// UUIDs as 36-character lower-case hyphenated text (8-4-4-4-12), their
// random bits drawn from the operating system.
//
//   std::string row = "meeting-" + uuid::time_ordered();  // for a row id
//   std::string run = uuid::random();                     // for a file name
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quorvel::uuid {

// Version 4: 122 random bits.
std::string random();

// Version 7: the Unix time in milliseconds as the first 48 bits, then the
// version, 12 random bits, the variant and 62 random bits. Ids made in later
// milliseconds sort after earlier ones, as text and as bytes, so rows keyed by
// them are inserted and deleted next to each other in an index.
std::string time_ordered();

// The version 7 bytes for the given time, with `random_bits` filling the
// random fields; for tests.
std::array<std::uint8_t, 16> time_ordered_bytes(std::uint64_t unix_ms, const std::array<std::uint8_t, 10>& random_bits);

// The hyphenated lower-case text of 16 bytes.
std::string to_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace quorvel::uuid
