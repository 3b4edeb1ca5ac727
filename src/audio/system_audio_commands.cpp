/*
 * Switches a shared activity detector on and off, passes its events to the front end, and answers
 * requests about output devices and capture. Start, stop and the status query each hold the slot's
 * mutex, and a non-null detector in the slot is what counts as active. The event handler touches
 * neither the slot nor its lock.
 */
#include "audio/system_audio_commands.h"

#include "audio/capture/system.h"
#include "base/format.h"
#include "base/log.h"
#include "json/record.h"
#include "platform/audio_host.h"

namespace quorvel::audio {
namespace {

constexpr std::string_view kSystemAudioCommandsTarget = "app_lib::audio::system_audio_commands";

// Two names A and B give ["A", "B"]; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quorvel::format("\"{}\"", names[i]);
  }
  return out + "]";
}

}  // namespace

Status start_system_audio_monitoring(framework::AppHandle app, SystemAudioDetectorSlotRef slot) {
  std::lock_guard guard(slot.mutex);
  if (slot.detector) return Err("System audio monitoring is already active");
  auto detector = std::make_shared<SystemAudioDetector>();
  // The closure owns the handle, because the parameter is gone once this function returns.
  detector->start([app = std::move(app)](const SystemAudioEvent& event) { on_system_audio_event(app, event); });
  // Filled only after start() returns, so an exception from it leaves the slot inactive.
  slot.detector = std::move(detector);
  return Ok();
}

Status stop_system_audio_monitoring(SystemAudioDetectorSlotRef slot) {
  std::lock_guard guard(slot.mutex);
  // The slot is emptied before the check, so a second stop finds null and gets the error.
  auto detector = std::move(slot.detector);
  slot.detector = nullptr;
  if (!detector) return Err("System audio monitoring is not active");
  // Still under the lock, so a concurrent start waits until the old detector has stopped.
  detector->stop();
  return Ok();
}

bool get_system_audio_monitoring_status(SystemAudioDetectorSlotRef slot) {
  std::lock_guard guard(slot.mutex);
  return slot.detector != nullptr;
}

bool check_system_audio_permissions_command() {
  return platform::audio_hosts()->default_host()->output_devices().has_value();
}

Result<std::vector<std::string>> list_system_audio_devices_command() {
  auto names = list_system_audio_devices();
  if (!names) return Errf("Failed to list system audio devices: {}", names.error());
  return names;
}

Status start_system_audio_capture_command() {
  auto started = start_system_audio_capture();
  if (!started) return Errf("Failed to start system audio capture: {}", started.error());
  return Ok();
}

void on_system_audio_event(const framework::AppHandle& app, const SystemAudioEvent& event) {
  if (const auto* started = std::get_if<SystemAudioStarted>(&event)) {
    log::info(kSystemAudioCommandsTarget, "System audio started by apps: {}", quoted_list(started->apps));
    (void)app.emit("system-audio-started", json::to_text(started->apps));
  } else {
    (void)app.emit("system-audio-stopped", "null");
    log::info(kSystemAudioCommandsTarget, "System audio stopped");
  }
}

}  // namespace quorvel::audio
