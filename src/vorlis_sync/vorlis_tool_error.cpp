/*
 * Turns a tool-call error into readable text; only the Other kind shows its stored message, the
 * rest get fixed wording or the status number.
 */
#include "vorlis_sync/vorlis_tool_error.h"

#include "base/format.h"

namespace quorvel::vorlis_sync {

std::string VorlisToolError::display() const {
  switch (kind) {
    case Kind::Unauthorized: return "device credential rejected (401)";
    case Kind::Forbidden: return "tool not allowed for this device (403)";
    case Kind::HttpStatus: return quorvel::format("Vorlis answered HTTP {}", status);
    case Kind::Other: break;
  }
  return message;
}

}  // namespace quorvel::vorlis_sync
