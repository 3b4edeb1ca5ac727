/*
 * Forwards pause and resume to the active manager and answers status questions from that manager's
 * state and saver, with the lock of RECORDING_MANAGER held while it looks. Both state changes take
 * one path: check the flag, lock the slot, change the state, emit the event, ask for a tray
 * refresh. Readers that need the manager give a neutral answer for an empty slot, while pause and
 * resume refuse it. The settings sit behind a mutex of their own and are copied out, so no emitter
 * runs with that mutex held.
 */
#include "audio/recording/recording_control.h"

#include <mutex>
#include <utility>

#include "audio/recording/recording_commands.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "platform/paths.h"

namespace quorvel::audio {
namespace {

constexpr const char* kRecordingControlTarget = kRecordingCommandsTarget;

std::mutex& settings_mutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}
// Call with settings_mutex() held: the reference leads to the one shared copy, which the accessors
// below copy or replace whole.
RecordingControlSettings& stored_settings() {
  static NoDestructor<RecordingControlSettings> s;
  return *s;
}

// Tests for presence, not for zero: 0.0 stays a number and only an absent value becomes null.
json::Value optional_number(const std::optional<double>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Pause and resume differ only in their texts and the manager step; both
// keep the slot locked across the state change and the emit, so two calls
// are serialised and their events come in the order of their changes.
struct Toggle {
  const char* first_line;
  Status (RecordingManager::*step)();
  const char* event;
  const char* message;
  const char* last_line;
};

// The step comes before the emit, so an emitter's error returns with the state already changed and
// no tray refresh requested. The emitter runs with the slot locked and must not call, on the same
// thread, a reader below that locks it again: std::mutex is not recursive.
Status toggle(const framework::AppHandle& app, const Toggle& t) {
  log::info(kRecordingControlTarget, "{}", t.first_line);
  if (!IS_RECORDING.load()) return Err("No recording is currently active");
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  // The flag was read without the lock, so the slot is checked on its own before it is
  // dereferenced.
  if (!RECORDING_MANAGER.value) return Err("No recording manager found");
  TRY((*RECORDING_MANAGER.value.*t.step)());
  TRY(emit_recording_event(app, t.event, json::Object{{"message", t.message}}));
  request_tray_refresh(app);
  log::info(kRecordingControlTarget, "{}", t.last_line);
  return Ok();
}

}  // namespace

RecordingControlSettings recording_control_settings() {
  std::lock_guard lock(settings_mutex());
  return stored_settings();
}

void set_recording_control_settings(RecordingControlSettings settings) {
  std::lock_guard lock(settings_mutex());
  stored_settings() = std::move(settings);
}

Status emit_recording_event(const framework::AppHandle& app, std::string_view event, const json::Value& payload) {
  auto emit = recording_control_settings().emit;
  if (emit) return emit(app, event, payload);
  return app.emit_value(event, payload);
}

Status pause_recording(const framework::AppHandle& app) {
  return toggle(app, {"Pausing recording", &RecordingManager::pause_recording, "recording-paused",
                      "Recording paused", "Recording paused successfully"});
}

Status resume_recording(const framework::AppHandle& app) {
  return toggle(app, {"Resuming recording", &RecordingManager::resume_recording, "recording-resumed",
                      "Recording resumed", "Recording resumed successfully"});
}

bool is_recording() { return IS_RECORDING.load(); }

bool is_recording_paused() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  return RECORDING_MANAGER.value && RECORDING_MANAGER.value->state()->is_paused();
}

// The flag is read before the lock is taken, so is_recording can be true beside the neutral values
// of an empty slot. In a paused recording is_recording and is_paused are true while is_active is
// false.
json::Value get_recording_state() {
  const bool recording = IS_RECORDING.load();
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.value) {
    return json::Object{{"active_duration", nullptr},  {"current_pause_duration", nullptr},
                        {"is_active", false},          {"is_paused", false},
                        {"is_recording", recording},   {"recording_duration", nullptr},
                        {"total_pause_duration", 0.0}};
  }
  const auto& state = RECORDING_MANAGER.value->state();
  const bool paused = state->is_paused();
  return json::Object{{"active_duration", optional_number(state->get_active_recording_duration())},
                      {"current_pause_duration", optional_number(state->get_current_pause_duration())},
                      {"is_active", state->is_recording() && !paused},
                      {"is_paused", paused},
                      {"is_recording", recording},
                      {"recording_duration", optional_number(state->get_recording_duration())},
                      {"total_pause_duration", state->get_total_pause_duration()}};
}

std::optional<std::string> get_recording_meeting_name() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.value) return std::nullopt;
  return RECORDING_MANAGER.value->recording_saver().meeting_name();
}

std::optional<std::string> get_meeting_folder_path() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.value) return std::nullopt;
  auto folder = RECORDING_MANAGER.value->recording_saver().meeting_folder();
  if (!folder) return std::nullopt;
  return platform::path_text_lossy(*folder);
}

// An empty list means either no manager or no segments yet.
std::vector<StoredTranscriptSegment> get_transcript_history() {
  std::lock_guard lock(RECORDING_MANAGER.mutex);
  if (!RECORDING_MANAGER.value) return {};
  return RECORDING_MANAGER.value->recording_saver().get_transcript_segments();
}

}  // namespace quorvel::audio
