// Whether an endpoint is wired, Bluetooth or cannot be told, from its name
// and, when the name says nothing, from the latency of one buffer.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::audio {

enum class AudioDeviceKind { Wired = 0, Bluetooth = 1, Unknown = 2 };

// Never fails; logs how it decided. Callers pass 512 frames.
AudioDeviceKind detect_audio_device_kind(std::string_view name, std::uint32_t buffer_size, std::uint32_t sample_rate);

}  // namespace quorvel::audio
