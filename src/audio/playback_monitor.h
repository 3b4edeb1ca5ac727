// What the default output device is: its name, whether it looks like a
// Bluetooth device and whether speakers or headphones, judged by its name.
#pragma once

#include <string_view>

#include "audio/device_replies.h"
#include "base/result.h"

namespace quorvel::audio {

// The name tests on the lower-cased name, each a plain substring test.
bool is_bluetooth_output_name(std::string_view lower_name);
// "Speaker", "Headphones" or "Unknown".
std::string_view output_kind_from_name(std::string_view lower_name);

// The default host's default output device, classified. An unreadable name
// gives "Unknown", an unreadable default configuration no sample rate; only
// a missing device fails ("No default output device found").
Result<ActiveAudioOutput> get_audio_output_info();

}  // namespace quorvel::audio
