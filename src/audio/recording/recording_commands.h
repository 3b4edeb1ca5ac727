// The process-wide slots of the active recording, the starts that fill them,
// the listener that keeps final transcript updates, and the IPC commands that
// start a recording and follow and repair its audio devices.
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
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "audio/device_replies.h"
#include "audio/recording/recording_manager.h"
#include "base/no_destructor.h"
#include "base/result.h"
#include "base/runtime.h"
#include "framework/app.h"
#include "json/value.h"

namespace quorvel::audio {

inline constexpr const char* kRecordingCommandsTarget = "app_lib::audio::recording_commands";

// A blocking mutex around a value whose default is "empty".
template <class T>
struct ProcessSlot {
  std::mutex mutex;
  T value{};
};

// Never destroyed: a recording still held at exit must not be torn down by
// static destruction, after the runtime and the logger it uses. The flag
// has nothing to destroy; the slots live in never-destroyed storage, and
// their names are references to it.
static_assert(std::is_trivially_destructible_v<std::atomic<bool>>);
inline std::atomic<bool> IS_RECORDING{false};
namespace slot_storage {
inline NoDestructor<ProcessSlot<std::unique_ptr<RecordingManager>>> recording_manager;
inline NoDestructor<ProcessSlot<std::optional<runtime::JoinHandle<void>>>> transcription_task;
inline NoDestructor<ProcessSlot<std::optional<framework::ListenerId>>> transcript_listener_id;
}  // namespace slot_storage
inline ProcessSlot<std::unique_ptr<RecordingManager>>& RECORDING_MANAGER = *slot_storage::recording_manager;
inline ProcessSlot<std::optional<runtime::JoinHandle<void>>>& TRANSCRIPTION_TASK = *slot_storage::transcription_task;
inline ProcessSlot<std::optional<framework::ListenerId>>& TRANSCRIPT_LISTENER_ID =
    *slot_storage::transcript_listener_id;

// What the shell adds to a recording's changes: the tray refresh after each
// start, stop, pause and resume, and the recording-started notification of
// the start commands. The shell registers it as shared state; without it
// (an application with no tray) nothing is added.
struct RecordingShellHooks {
  std::function<void(framework::AppHandle app)> refresh_tray;
  std::function<Status(framework::AppHandle app, std::optional<std::string> meeting_name)> show_started_notification;
};

// Asks for the tray refresh, which runs later on a task of its own.
void request_tray_refresh(const framework::AppHandle& app);
// Shows the recording-started notification; success when there is none to show.
Status show_recording_started_notification(const framework::AppHandle& app, std::optional<std::string> meeting_name);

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

// ---- Starting a recording ----
//
//   TRY(start_recording_with_devices(app, "Mic (input)", std::nullopt, "Weekly sync"));
//
// A start holds the start lock from its IS_RECORDING check to its commit;
// a failure before the commit destroys the new manager and leaves every
// slot as it was. The commit stores the manager, sets IS_RECORDING, starts
// the transcription task, registers the transcript listener and emits
// "recording-started"; a "recording-error" reported while the start ran
// goes out after it.

inline constexpr std::string_view kRecordingStartedEvent = "recording-started";

// What a start uses besides its arguments: registered as shared state by
// tests, the defaults otherwise.
struct RecordingStartSettings {
  RecordingManagerSettings manager{};
  // The wall clock of the default meeting name; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock{};
  // Emits "recording-started"; empty: the application's emitter.
  std::function<Status(const framework::AppHandle& app, const json::Value& payload)> emit_started{};
};

// "Meeting " and the local time of `at` as "%Y-%m-%d_%H-%M-%S".
std::string default_meeting_name(std::chrono::system_clock::time_point at);

// Preferred devices from the recording preferences, else the system
// defaults; a recording without system audio is allowed.
Status start_recording_with_default_devices(const framework::AppHandle& app, std::optional<std::string> meeting_name);
// Exactly the devices given: an absent string means no stream of that kind.
Status start_recording_with_devices(const framework::AppHandle& app, std::optional<std::string> microphone,
                                    std::optional<std::string> system, std::optional<std::string> meeting_name);

// Keeps a final update of a "transcript-update" payload as the segment
// "seg_<sequence_id>"; partial and undecodable payloads are dropped.
void persist_transcript_update(RecordingSaver& saver, std::string_view payload);
// Registers persist_transcript_update for every "transcript-update" on
// `saver`, held until the listener is removed.
framework::ListenerId register_transcript_listener(const framework::AppHandle& app,
                                                   std::shared_ptr<RecordingSaver> saver);

// IPC commands.
// Both device strings absent: the default-device start; otherwise the
// given-device start.
Status start_recording_with_devices_and_meeting(framework::AppHandle app, std::optional<std::string> microphone,
                                                std::optional<std::string> system,
                                                std::optional<std::string> meeting_name);
// The same without a meeting name.
Status start_recording_with_devices_command(framework::AppHandle app, std::optional<std::string> microphone,
                                            std::optional<std::string> system);
// Always the given-device start (no defaults); refusals and failures behind
// "Failed to start recording: ".
Status start_recording(framework::AppHandle app, std::optional<std::string> microphone,
                       std::optional<std::string> system, std::optional<std::string> meeting_name);

}  // namespace quorvel::audio
