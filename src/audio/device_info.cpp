/*
 * Turns one device or a list into JSON text through the record mapping of AudioDeviceInfo.
 */
#include "audio/device_info.h"

namespace quorvel::audio {

std::string write_audio_device_info(const AudioDeviceInfo& device) { return json::to_text(device); }

std::string write_audio_device_list(const std::vector<AudioDeviceInfo>& devices) {
  return json::to_text(devices);
}

}  // namespace quorvel::audio
