// Standard Base64 (the alphabet with "+" and "/", "=" padding).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::base64 {

// The bytes in the original alphabet, padded, without line breaks.
std::string encode(std::string_view bytes);

// Strict decoding: alphabet characters only (no white space or URL-safe
// characters), padded to a multiple of four, no leftover bits set in the
// last character. The error names the first problem: "Invalid symbol {byte},
// offset {i}.", "Invalid input length: {n}", "Invalid last symbol {byte},
// offset {i}." or "Invalid padding".
Result<std::string> decode_strict(std::string_view text);

}  // namespace quorvel::base64
