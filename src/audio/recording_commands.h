// The process-wide slots of the active recording, and the IPC commands that
// follow and repair its audio devices.
//
// Slots (all empty or false at start-up):
//   IS_RECORDING            set by a start's commit step once RECORDING_MANAGER
//                           holds the manager; cleared by the stop after its save.
//   RECORDING_MANAGER       the active RecordingManager. Hold the lock only for
//                           short stretches and never across a wait, except the
//                           manual reconnect, which keeps it for the whole
//                           attempt (every other user then waits).
//   TRANSCRIPTION_TASK      the join handle of the recording's transcription task.
//   TRANSCRIPT_LISTENER_ID  the id of the "transcript-update" listener.
// Take them one at a time, never two locks at once.
//
//   {
//     std::lock_guard lock(RECORDING_MANAGER.mutex);
//     RECORDING_MANAGER.value = std::move(manager);   // a start's commit
//   }
//   IS_RECORDING.store(true);
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/device_replies.h"
#include "audio/recording_manager.h"
#include "base/result.h"
#include "base/runtime.h"
#include "framework/app.h"

namespace quorvel::audio {

inline constexpr const char* kRecordingCommandsTarget = "app_lib::audio::recording_commands";

// A blocking mutex around a value whose default is "empty".
template <class T>
struct ProcessSlot {
  std::mutex mutex;
  T value{};
};

// Never destroyed: a recording still held at exit must not be torn down by
// static destruction, after the runtime and the logger it uses.
inline std::atomic<bool>& IS_RECORDING = *new std::atomic<bool>(false);
inline ProcessSlot<std::unique_ptr<RecordingManager>>& RECORDING_MANAGER =
    *new ProcessSlot<std::unique_ptr<RecordingManager>>();
inline ProcessSlot<std::optional<runtime::JoinHandle<void>>>& TRANSCRIPTION_TASK =
    *new ProcessSlot<std::optional<runtime::JoinHandle<void>>>();
inline ProcessSlot<std::optional<framework::ListenerId>>& TRANSCRIPT_LISTENER_ID =
    *new ProcessSlot<std::optional<framework::ListenerId>>();

// "Failed to get audio output info: {}" when there is no default output.
Result<ActiveAudioOutput> get_active_audio_output();
// One queued event of the active recording's monitor; none without one.
std::optional<AudioDeviceEvent> poll_audio_device_events();
ReconnectionStatus get_reconnection_status();
// `device_type` "Microphone" or "SystemAudio" (exactly); the reconnect runs
// on a worker of its own that holds RECORDING_MANAGER throughout.
Result<bool> attempt_device_reconnect(std::string device_name, std::string device_type);
// The reconnect on the manager in the slot, under its lock; "Recording not
// active" when the slot is empty. Blocks its thread.
Result<bool> reconnect_device_blocking(std::string device_name, DeviceType type);

}  // namespace quorvel::audio
