/*
 * Answers the queries about the active recording's audio devices and runs a manual reconnect.
 * Functions that use the recording hold RECORDING_MANAGER's lock while they do, and an empty slot
 * gives no event, a default status or an error. A manual reconnect checks the slot, then spawns a
 * task that locks and checks it again in reconnect_device_blocking, while the caller waits for the
 * result.
 */
#include "audio/recording_commands.h"

#include "audio/device_monitor.h"
#include "audio/playback_monitor.h"
#include "base/log.h"

namespace quorvel::audio {
namespace {
constexpr const char* kTarget = kRecordingCommandsTarget;
}  // namespace

Result<ActiveAudioOutput> get_active_audio_output() {
  auto output = get_audio_output_info();
  if (!output) return Errf("Failed to get audio output info: {}", output.error());
  return std::move(*output);
}

std::optional<AudioDeviceEvent> poll_audio_device_events() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.value) return std::nullopt;
  auto event = RECORDING_MANAGER.value->poll_device_event();
  if (!event) return std::nullopt;
  log::info(kTarget, "📱 Device event polled: {}", debug_text(*event));
  return device_event_to_response(std::move(*event));
}

ReconnectionStatus get_reconnection_status() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  ReconnectionStatus status;
  if (!RECORDING_MANAGER.value) return status;
  const auto& state = RECORDING_MANAGER.value->state();
  // The pair may be present with a null device, so both are tested before the name is read;
  // otherwise disconnected_device stays as the default status has it.
  if (auto device = state->get_reconnecting_device(); device && device->first) {
    status.disconnected_device = DisconnectedDevice{device->first->name, std::string(debug_name(device->second))};
  }
  status.is_reconnecting = state->is_reconnecting();
  return status;
}

Result<bool> attempt_device_reconnect(std::string device_name, std::string device_type) {
  DeviceType type;
  if (device_type == "Microphone") {
    type = DeviceType::Microphone;
  } else if (device_type == "SystemAudio") {
    type = DeviceType::System;
  } else {
    return Errf("Invalid device type: {}", device_type);
  }
  {
    // This lock must end with its block: the task locks the same non-recursive mutex, so holding
    // it across the join would deadlock. The recording can end in between, which is why the task
    // checks the slot again.
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    if (!RECORDING_MANAGER.value) return Err("Recording not active");
  }
  auto joined = runtime::spawn([name = std::move(device_name), type]() mutable {
                  return reconnect_device_blocking(std::move(name), type);
                }).join();
  // Two layers can fail: the join, if the task gave no result, and the reconnect inside it. A
  // false outcome is neither, only a device that did not come back.
  if (!joined) return Errf("Task join error: {}", joined.error());
  Result<bool> outcome = std::move(*joined);
  if (!outcome) {
    log::error(kTarget, "Manual reconnection error: {}", outcome.error());
    return outcome;
  }
  if (*outcome) {
    log::info(kTarget, "✅ Manual reconnection successful");
  } else {
    log::warn(kTarget, "❌ Manual reconnection failed - device not available");
  }
  return outcome;
}

Result<bool> reconnect_device_blocking(std::string device_name, DeviceType type) {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.value) return Err("Recording not active");
  return RECORDING_MANAGER.value->attempt_device_reconnect(device_name, type);
}

}  // namespace quorvel::audio
