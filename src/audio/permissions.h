// Whether the program may record: a short probe of the default microphone,
// and the system-audio and screen-recording answers, which need no consent
// on this platform.
#pragma once
#include <chrono>

#include "base/result.h"

namespace quorvel::audio {

struct PermissionProbeSettings {
  std::chrono::milliseconds hold{500};  // how long the probe stream plays
};

// Opens and starts a capture stream on the default microphone for the hold;
// every problem answers false. Blocks the caller for the hold on success.
bool trigger_audio_permission(PermissionProbeSettings settings = {});
bool check_system_audio_permissions();

// IPC commands.
Result<bool> trigger_system_audio_permission_command();
bool check_screen_recording_permission_command();
void request_screen_recording_permission_command();

}  // namespace quorvel::audio
