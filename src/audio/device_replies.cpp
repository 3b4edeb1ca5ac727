/*
 * Turns the audio reply structs into JSON text through json::to_text. The keys and their order
 * come from the json_record and json_enum descriptions beside the types, so a reply's shape is
 * changed there and not here.
 */
#include "audio/device_replies.h"

namespace quorvel::audio {

AudioBackendInfo default_audio_backend_info() {
  return {"screencapturekit", "ScreenCaptureKit", "Default system audio capture"};
}

std::string write_audio_backend_info_list(const std::vector<AudioBackendInfo>& backends) {
  return json::to_text(backends);
}

std::string write_audio_device_event(const std::optional<AudioDeviceEvent>& event) {
  return json::to_text(event);
}

std::string write_reconnection_status(const ReconnectionStatus& status) { return json::to_text(status); }

std::string write_active_audio_output(const ActiveAudioOutput& output) { return json::to_text(output); }

std::string write_audio_levels(const AudioLevels& levels) { return json::to_text(levels); }

}  // namespace quorvel::audio
