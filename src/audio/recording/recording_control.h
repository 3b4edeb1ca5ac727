// Pause, resume and the status questions of the active recording, and the
// waits of its stop. They act on the manager in RECORDING_MANAGER
// (recording_commands.h) and own no state; pause and resume may be called
// from any task with an application handle (the tray does).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording_files_records.h"
#include "base/result.h"
#include "framework/app.h"
#include "json/value.h"

namespace quorvel::audio {

struct RecordingControlSettings {
  // The stop's progress ticker while it waits for transcription.
  std::chrono::milliseconds ticker_interval{500};
  // The stop's bounds on the transcription task and on the save.
  std::chrono::milliseconds transcription_wait{std::chrono::seconds(600)};
  std::chrono::milliseconds save_wait{std::chrono::seconds(300)};
  // The transcription bound of the stop that the exit runs.
  std::chrono::milliseconds exit_transcription_wait{std::chrono::seconds(5)};
  // Sends the recording's events to the front end; empty: the app's own.
  std::function<Status(const framework::AppHandle&, std::string_view event, const json::Value& payload)> emit;
};

RecordingControlSettings recording_control_settings();
void set_recording_control_settings(RecordingControlSettings settings);

// One recording event through the settings' emitter.
Status emit_recording_event(const framework::AppHandle& app, std::string_view event, const json::Value& payload);

// Null on success, else the refusal: "No recording is currently active",
// "No recording manager found", the state's refusal or the emitter's error.
Status pause_recording(const framework::AppHandle& app);
Status resume_recording(const framework::AppHandle& app);

bool is_recording();
bool is_recording_paused();
// The recording's times and flags (sorted keys; neutral values without a
// manager).
json::Value get_recording_state();
std::optional<std::string> get_recording_meeting_name();
// The folder as text, anything that is not valid UTF-8 as U+FFFD.
std::optional<std::string> get_meeting_folder_path();
std::vector<StoredTranscriptSegment> get_transcript_history();

}  // namespace quorvel::audio
