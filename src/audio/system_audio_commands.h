// IPC commands about system audio: the activity detector's switch and
// state, whether system audio may be captured, and its candidate devices.
//
// The detector slot is the shell's: a lock and the running detector, if
// any. Standard locks do not poison, so a failed command never leaves the
// slot unusable.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/system_detector.h"
#include "base/result.h"
#include "framework/app.h"

namespace quorvel::audio {

// The lock and the detector of the shell's detector slot.
struct SystemAudioDetectorSlotRef {
  std::mutex& mutex;
  std::shared_ptr<SystemAudioDetector>& detector;
};

Status start_system_audio_monitoring(framework::AppHandle app, SystemAudioDetectorSlotRef slot);
Status stop_system_audio_monitoring(SystemAudioDetectorSlotRef slot);
bool get_system_audio_monitoring_status(SystemAudioDetectorSlotRef slot);

// True when the default host can enumerate its output devices, even none.
bool check_system_audio_permissions_command();
Result<std::vector<std::string>> list_system_audio_devices_command();
Status start_system_audio_capture_command();

// What a detector reports, passed on to the front end as "system-audio-started"
// (the application names) or "system-audio-stopped" (null).
void on_system_audio_event(const framework::AppHandle& app, const SystemAudioEvent& event);

}  // namespace quorvel::audio
