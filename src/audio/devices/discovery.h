// Device strings, the default devices and the device list the front end
// sees. Every call opens its own hosts and releases them before returning.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "audio/device_info.h"
#include "base/result.h"
#include "platform/audio_host.h"

namespace quorvel::audio {

// What device lookup hands to stream creation.
using AudioDeviceHandle = platform::AudioDeviceHandle;
using StreamConfigRange = platform::StreamConfigRange;
using DeviceStreamConfig = platform::StreamConfig;

// "Microphone (USB) (input)" -> {"Microphone (USB)", Input}; the suffix is
// matched without regard to case and repeated suffixes all go.
Result<AudioDeviceInfo> parse_audio_device(std::string_view device);
// The device string of a device: its name and " (input)" or " (output)".
std::string audio_device_string(const AudioDeviceInfo& device);

Result<AudioDeviceInfo> default_input_device();
// The Windows host's default output, else the default host's.
Result<AudioDeviceInfo> default_output_device();

// list_windows_audio_devices with the default host to fall back on, then
// every endpoint of the default host not yet named, as Output. Never fails.
std::vector<AudioDeviceInfo> list_audio_devices();

}  // namespace quorvel::audio
