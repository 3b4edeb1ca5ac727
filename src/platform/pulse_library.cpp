#include "platform/pulse_library.h"

#include "base/shared_library.h"

namespace quorvel::platform {

Result<PulseLibrary> open_pulse_library(const std::string& name) {
  auto lib = TRY(SharedLibrary::open(name, "the sound server's library is not available: "));
  PulseLibrary pa;
#define QUORVEL_PULSE_RESOLVE(name) pa.name = TRY(lib.function<decltype(pa.name)>(#name));
  QUORVEL_PULSE_FUNCTIONS(QUORVEL_PULSE_RESOLVE)
#undef QUORVEL_PULSE_RESOLVE
  return pa;
}

Result<const PulseLibrary*> pulse_library() {
  static LoadOnce<PulseLibrary> once;
  return once.get([] { return open_pulse_library("libpulse.so.0"); });
}

}  // namespace quorvel::platform
