// Text helpers that look at ASCII only: protocol words (header names and
// values, schemes, host names, level names, language codes) compared and
// cut by byte. Every byte outside ASCII, UTF-8 included, stays as it is;
// text that needs Unicode rules goes through base/unicode.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ascii {

// 'A'-'Z' to 'a'-'z'; every other byte unchanged.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view text);

// Same length and the same bytes once both are lower-cased.
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Without the spaces and horizontal tabs at either end (HTTP's optional
// white space); line breaks and other control bytes stay.
std::string_view trim(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%XX" (two hexadecimal digits) becomes its byte; a "%" not followed
// by two such digits stays as it is. "+" is not a space here.
std::string percent_decode(std::string_view text);

// The whole text as a decimal number: digits only (no sign, no white
// space), at least one, and a value that fits 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace quorvel::ascii
