/*
 * Converts between device strings and AudioDeviceInfo and looks up the default and the listed
 * devices. parse_audio_device splits the direction suffix off a string and audio_device_string
 * puts it back. The default lookups report a missing device or an unreadable name as an error,
 * while list_audio_devices leaves out endpoints whose name can't be read.
 */
#include "audio/devices/discovery.h"

#include <algorithm>

#include "audio/devices/platform/pulse_devices.h"
#include "base/ascii.h"
#include "base/unicode.h"

namespace quorvel::audio {
namespace {

// The length test comes first because the subtraction would wrap around for a text shorter than
// the pattern.
bool ends_with_ignoring_case(std::string_view text, std::string_view pattern) {
  return text.size() >= pattern.size() &&
         ascii::equals_ignoring_case(text.substr(text.size() - pattern.size()), pattern);
}

}  // namespace

Result<AudioDeviceInfo> parse_audio_device(std::string_view device) {
  if (unicode::is_blank(device)) return Err("Device name cannot be empty");
  std::string lower = unicode::to_lower(device);
  std::string_view pattern;
  DeviceDirection direction;
  if (lower.ends_with("(input)")) {
    pattern = "(input)";
    direction = DeviceDirection::Input;
  } else if (lower.ends_with("(output)")) {
    pattern = "(output)";
    direction = DeviceDirection::Output;
  } else {
    return Err("Device type (input/output) not specified in the name");
  }
  // The cut is made on the original text: the lower-cased copy has lost the name's own case and
  // can differ in byte length.
  std::string_view name = device;
  while (ends_with_ignoring_case(name, pattern)) name.remove_suffix(pattern.size());
  return AudioDeviceInfo{std::string(unicode::trim(name)), direction};
}

std::string audio_device_string(const AudioDeviceInfo& device) {
  return device.name + (device.device_type == DeviceDirection::Input ? " (input)" : " (output)");
}

Result<AudioDeviceInfo> default_input_device() {
  auto host = platform::audio_hosts()->default_host();
  auto device = host->default_input_device();
  if (!device) return Err("No default input device found");
  return AudioDeviceInfo{TRY((*device)->name()), DeviceDirection::Input};
}

Result<AudioDeviceInfo> default_output_device() {
  auto hosts = platform::audio_hosts();
  // A missing device and an unreadable name both fall through to the default host; only a failure
  // there is reported.
  if (auto device = hosts->windows_host()->default_output_device()) {
    if (auto name = (*device)->name()) return AudioDeviceInfo{std::move(*name), DeviceDirection::Output};
  }
  auto device = hosts->default_host()->default_output_device();
  if (!device) return Err("No default output device found");
  return AudioDeviceInfo{TRY((*device)->name()), DeviceDirection::Output};
}

std::vector<AudioDeviceInfo> list_audio_devices() {
  auto host = platform::audio_hosts()->default_host();
  auto devices = list_windows_audio_devices(*host);
  if (auto all = host->devices()) {
    for (const auto& endpoint : *all) {
      auto name = endpoint->name();
      if (!name) continue;
      // Names alone are compared, whatever the direction. The list grows inside the loop, so a
      // name repeated among the endpoints is added once.
      bool listed = std::any_of(devices.begin(), devices.end(), [&](const AudioDeviceInfo& d) { return d.name == *name; });
      if (!listed) devices.push_back({std::move(*name), DeviceDirection::Output});
    }
  }
  return devices;
}

}  // namespace quorvel::audio
