// The error of a tool call to the Vorlis cloud service.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quorvel::vorlis_sync {

struct VorlisToolError {
  enum class Kind { Unauthorized, Forbidden, HttpStatus, Other };
  Kind kind = Kind::Other;
  uint16_t status = 0;  // HttpStatus only
  std::string message;  // Other only

  static VorlisToolError unauthorized() { return {Kind::Unauthorized, 401, {}}; }
  static VorlisToolError forbidden() { return {Kind::Forbidden, 403, {}}; }
  static VorlisToolError http_status(uint16_t code) { return {Kind::HttpStatus, code, {}}; }
  static VorlisToolError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }

  std::string display() const;
};

}  // namespace quorvel::vorlis_sync
