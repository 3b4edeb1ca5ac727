// Text decoders end every error with " at line L column C"; where a test
// pins the message but not the exact column, it compares the message alone.
#pragma once

#include <optional>
#include <string>

#include "support/regex.h"

namespace quorvel::testing {

// The message before its position suffix, or nothing when the error has none.
inline std::optional<std::string> message_before_position(const std::string& error) {
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  std::smatch m;
  if (!std::regex_search(error, m, suffix)) return std::nullopt;
  return error.substr(0, static_cast<std::size_t>(m.position(0)));
}

// The message without its position suffix, or "<no position: ...>" when the
// suffix is missing, so a decoder that forgets it fails the comparison.
inline std::string without_position(const std::string& error) {
  return message_before_position(error).value_or("<no position: " + error + ">");
}

}  // namespace quorvel::testing
