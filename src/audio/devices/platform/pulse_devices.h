// Enumeration and device search on the Windows audio host (here the same
// PulseAudio backend as the default host).
#pragma once

#include <vector>

#include "audio/device_info.h"
#include "audio/devices/discovery.h"
#include "base/result.h"
#include "platform/audio_host.h"

namespace quorvel::audio {

// Outputs then inputs of the Windows host; when that lists nothing, the
// inputs then outputs of `fallback`; when that lists nothing, the fallback's
// default input and output. Never fails: problems are logged.
std::vector<AudioDeviceInfo> list_windows_audio_devices(platform::AudioHost& fallback);

struct FoundDevice {
  AudioDeviceHandle device;
  DeviceStreamConfig config;
};

// The endpoint a capture stream opens for `device` and its configuration:
// an endpoint named exactly so first, else the first whose name contains
// it, else the default endpoint of that direction.
Result<FoundDevice> find_windows_device(const AudioDeviceInfo& device);

}  // namespace quorvel::audio
