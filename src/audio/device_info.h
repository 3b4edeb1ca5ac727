// AudioDeviceInfo: one device the system can record from, as get_audio_devices
// answers it. Only written.
#pragma once

#include <string>
#include <vector>

#include "json/record.h"

namespace quorvel::audio {

enum class DeviceDirection { Input, Output };

constexpr auto json_enum(json::Tag<DeviceDirection>) {
  return json::enumeration("DeviceDirection", "Input", "Output");
}

struct AudioDeviceInfo {
  std::string name;
  DeviceDirection device_type = DeviceDirection::Input;

  bool operator==(const AudioDeviceInfo&) const = default;
};

constexpr auto json_record(json::Tag<AudioDeviceInfo>) {
  return json::record("AudioDeviceInfo", json::field("name", &AudioDeviceInfo::name),
                      json::field("device_type", &AudioDeviceInfo::device_type));
}

// {"name":...,"device_type":"Input"|"Output"}
std::string write_audio_device_info(const AudioDeviceInfo& device);
// The compact array of the list, "[]" when empty.
std::string write_audio_device_list(const std::vector<AudioDeviceInfo>& devices);

}  // namespace quorvel::audio
