// Text decoders end every error with " at line L column C"; where a test
// pins the message but not the exact column, it compares the message alone.
#pragma once

// GCC 12 under the sanitizers at -O2 takes std::regex's own state moves for
// reads of uninitialised members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>

namespace quorvel::testing {

// The message without its position suffix, or "<no position: ...>" when the
// suffix is missing, so a decoder that forgets it fails the comparison.
inline std::string without_position(const std::string& error) {
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  std::smatch m;
  if (!std::regex_search(error, m, suffix)) return "<no position: " + error + ">";
  return error.substr(0, static_cast<std::size_t>(m.position(0)));
}

}  // namespace quorvel::testing
