#include "platform/pulse_library.h"

#include "base/shared_library.h"

namespace quorvel::platform {

Result<PulseLibrary> open_pulse_library(const std::string& name) {
  auto lib = TRY(SharedLibrary::open(name, "the sound server's library is not available: "));
  PulseLibrary table;
  QUORVEL_PULSE_FUNCTIONS(QUORVEL_RESOLVE_FROM_LIB)
  return table;
}

Result<const PulseLibrary*> pulse_library() {
  static LoadOnce<PulseLibrary> once;
  return once.get([] { return open_pulse_library("libpulse.so.0"); });
}

}  // namespace quorvel::platform
