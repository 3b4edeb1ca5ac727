/*
 * Defines the constant-initialized libpulse loader, with its library name and error prefix.
 */
#include "platform/pulse_library.h"

namespace quorvel::platform {

constinit LazyLibrary<PulseLibrary> pulse_library{
    {"libpulse.so.0", "the sound server's library is not available: "}};

}  // namespace quorvel::platform
