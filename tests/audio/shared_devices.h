// Devices as the recording state holds them, for tests that hand one to a
// processor, a stream or the recording manager.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "audio/device_info.h"
#include "audio/recording/recording_state.h"

namespace quorvel::audio::testing {

inline SharedDevice device(std::string name, DeviceDirection direction = DeviceDirection::Input) {
  return std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{std::move(name), direction});
}
inline SharedDevice input_device(std::string name) { return device(std::move(name), DeviceDirection::Input); }
inline SharedDevice output_device(std::string name) { return device(std::move(name), DeviceDirection::Output); }

}  // namespace quorvel::audio::testing
