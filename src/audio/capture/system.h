// System audio as a source of its own: the devices that can serve as one,
// and the standalone capture entry, which this platform does not offer
// (recordings capture system audio by loopback on an output device).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::audio {

// Names of the default host's output devices, in enumeration order, not
// de-duplicated; unreadable names are skipped.
Result<std::vector<std::string>> list_system_audio_devices();

// Always fails on this platform.
Status start_system_audio_capture();

}  // namespace quorvel::audio
