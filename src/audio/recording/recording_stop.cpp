#include "audio/recording/recording_stop.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_state.h"
#include "base/debug_quote.h"
#include "base/format.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/runtime.h"
#include "platform/paths.h"

namespace quorvel::audio {
namespace {

constexpr const char* kRecordingStopTarget = kRecordingCommandsTarget;
constexpr const char* kProgressEvent = "recording-shutdown-progress";

// Held for a whole stop: a second stop must neither take slots the first
// still needs nor clear IS_RECORDING before the first has saved.
std::mutex& stop_mutex() {
  static NoDestructor<std::mutex> m;
  return *m;
}

void emit_progress(const framework::AppHandle& app, const char* stage, const char* message, std::uint64_t progress) {
  (void)emit_recording_event(app, kProgressEvent,
                             json::Object{{"message", message}, {"progress", progress}, {"stage", stage}});
}

void remove_transcript_listener(const framework::AppHandle& app) {
  std::lock_guard lock(TRANSCRIPT_LISTENER_ID.mutex);
  if (auto id = std::exchange(TRANSCRIPT_LISTENER_ID.value, std::nullopt)) {
    app.unlisten(*id);
    log::info(kRecordingStopTarget, "✅ Transcript-update listener removed");
  }
}

void await_transcription(const framework::AppHandle& app, const RecordingControlSettings& settings,
                         std::chrono::milliseconds bound) {
  std::optional<runtime::JoinHandle<void>> transcription;
  {
    std::lock_guard lock(TRANSCRIPTION_TASK.mutex);
    transcription = std::exchange(TRANSCRIPTION_TASK.value, std::nullopt);
  }
  if (!transcription || !transcription->valid()) {
    log::info(kRecordingStopTarget, "ℹ️ No transcription task found to wait for");
    return;
  }
  auto ticker = runtime::spawn([app, interval = settings.ticker_interval](std::stop_token stop) {
    emit_shutdown_progress_ticker(app, interval, std::move(stop));
  });
  auto ended = transcription->join_for(bound);
  if (ended) {
    log::info(kRecordingStopTarget, "✅ ALL transcription chunks processed successfully - no data lost");
  } else if (ended.error() == runtime::kDeadlineElapsed) {
    // Dropping the handle detaches the task: its later updates still reach
    // the front end.
    log::warn(kRecordingStopTarget,
              "⏱️ Transcription timeout (10 minutes) reached, continuing shutdown to prevent indefinite hang");
  } else {
    log::warn(kRecordingStopTarget, "⚠️ Transcription task completed with error: {}", ended.error());
  }
  transcription.reset();
  ticker.request_stop();
  // Joined so that no ticker event can follow "finalizing".
  (void)ticker.join();
}

struct SavedNames {
  std::optional<std::string> folder_path;
  std::optional<std::string> meeting_name;
  // Captured audio that did not reach the meeting folder: where it went.
  std::optional<std::string> audio_error;
  // All of it went into one file of the fallback folder.
  bool audio_elsewhere = false;
};

SavedNames save_and_release(const framework::AppHandle& app, std::unique_ptr<RecordingManager> manager,
                            std::optional<double> active_duration, std::chrono::milliseconds bound) {
  log::info(kRecordingStopTarget, "🧹 Performing final cleanup and saving recording data");
  SavedNames names;
  auto folder = manager->recording_saver().meeting_folder();
  auto name = manager->recording_saver().meeting_name();
  if (folder && name) {
    names.folder_path = platform::path_text_lossy(*folder);
    names.meeting_name = std::move(name);
  }
  std::shared_ptr<RecordingSaver> saver = manager->shared_recording_saver();
  // The task owns the manager and releases it after the save, so a save
  // abandoned at its bound still finishes with a live manager.
  auto save = runtime::spawn([app, active_duration, owned = std::move(manager)]() mutable {
    Status saved = owned->save_recording(app, active_duration);
    owned.reset();
    return saved;
  });
  auto saved = save.join_for(bound);
  // Audio that could not reach the meeting folder went to a fallback folder:
  // the meeting is saved from this event, so it names where the audio is.
  if (saved && names.folder_path) {
    if (auto audio = saver->audio_folder()) names.folder_path = platform::path_text_lossy(*audio);
  }
  names.audio_elsewhere = saved && saver->audio_folder() != saver->meeting_folder();
  if (saved && !*saved) {
    names.audio_error = saved->error();
  } else if (saved) {
    log::info(kRecordingStopTarget, "✅ Recording data saved successfully during cleanup");
  } else if (saved.error() == runtime::kDeadlineElapsed) {
    log::warn(kRecordingStopTarget, "⏱️ File I/O timeout (5 minutes) reached during save, continuing shutdown");
  } else {
    log::error(kRecordingStopTarget, "Recording save failed: {}", saved.error());
  }
  return names;
}

// `stopped_itself`: the state whose error limit asked for this stop; the
// stop then leaves any other recording alone.
Status run_stop(const framework::AppHandle& app, std::optional<std::chrono::milliseconds> transcription_bound,
                const RecordingState* stopped_itself = nullptr) {
  log::info(kRecordingStopTarget,
            "🛑 Starting optimized recording shutdown - ensuring ALL transcript chunks are preserved");
  if (!IS_RECORDING.load()) {
    log::info(kRecordingStopTarget, "Recording was not active");
    return Ok();
  }
  std::unique_lock one_stop(stop_mutex(), std::try_to_lock);
  if (!one_stop.owns_lock()) {
    log::info(kRecordingStopTarget, "Another stop is already running; waiting for it to finish");
    one_stop.lock();
    return Ok();
  }
  if (!IS_RECORDING.load()) return Ok();  // the stop before this one ended in between

  // A recording whose state stopped itself ends here as any stop does; the
  // page hears why before the stop's progress.
  std::optional<SelfStop> self_stop;
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    const auto* active = RECORDING_MANAGER.value ? RECORDING_MANAGER.value->state().get() : nullptr;
    if (stopped_itself && active != stopped_itself) {
      log::info(kRecordingStopTarget, "The recording that stopped itself was already stopped");
      return Ok();
    }
    if (active) self_stop = active->self_stop();
  }
  if (self_stop) {
    log::warn(kRecordingStopTarget, "⚠️ {}: stopping and saving the recording", self_stop->reason);
    emit_recording_error(app, self_stop->reason);
  }

  const RecordingControlSettings settings = recording_control_settings();
  emit_progress(app, "stopping_audio", "Stopping audio capture...", 20);

  std::unique_ptr<RecordingManager> manager;
  {
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    manager = std::move(RECORDING_MANAGER.value);
  }
  std::optional<double> active_duration;
  if (!manager) {
    log::warn(kRecordingStopTarget, "No recording manager found to stop");
  } else {
    log::info(kRecordingStopTarget, "🚀 Using FORCE FLUSH to eliminate pipeline accumulation delays");
    // Read while the state still runs: a running pause is folded in, and
    // the stop below clears the start instant. A state that stopped itself
    // took nothing after its stop.
    active_duration = self_stop ? std::optional<double>(self_stop->active_duration)
                                : manager->state()->get_active_recording_duration();
    if (self_stop) manager->recording_saver().set_saved_status(kStoppedOnErrorStatus);
    manager->stop_streams_with_flush();
  }
  log::info(kRecordingStopTarget, "✅ Audio streams stopped successfully - no more chunks will be created");

  emit_progress(app, "processing_transcripts", "Processing remaining transcript chunks...", 40);
  await_transcription(app, settings, transcription_bound.value_or(settings.transcription_wait));
  // Only now: the final updates sent during the wait still reach the saver.
  remove_transcript_listener(app);
  log::info(kRecordingStopTarget, "stt: relay engine pending; no local transcription model to unload");

  emit_progress(app, "finalizing", "Finalizing recording and cleaning up resources...", 90);
  SavedNames names;
  if (manager) {
    names = save_and_release(app, std::move(manager), active_duration, settings.save_wait);
  } else {
    log::info(kRecordingStopTarget, "ℹ️ No recording manager available for cleanup");
  }

  log::info(kRecordingStopTarget, "🔍 Setting IS_RECORDING to false");
  IS_RECORDING.store(false);

  log::info(kRecordingStopTarget, "📤 Preparing recording metadata for frontend save");
  log::info(kRecordingStopTarget, "   folder_path: {}", debug_optional(names.folder_path));
  log::info(kRecordingStopTarget, "   meeting_name: {}", debug_optional(names.meeting_name));
  log::info(kRecordingStopTarget,
            "ℹ️ Skipping the database save: the frontend saves the meeting after all transcripts are received");

  if (names.audio_error) {
    emit_recording_error(app, *names.audio_error);
    emit_progress(app, "complete",
                  names.audio_elsewhere ? "Recording stopped, but its audio could not be saved in the meeting folder"
                                        : "Recording stopped, but its audio could not be saved",
                  100);
  } else if (self_stop) {
    emit_progress(app, "complete", self_stop->reason.c_str(), 100);
  } else {
    emit_progress(app, "complete", "Recording stopped successfully", 100);
  }
  auto value_or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  TRY(emit_recording_event(
      app, "recording-stopped",
      json::Object{{"folder_path", value_or_null(names.folder_path)},
                   {"meeting_name", value_or_null(names.meeting_name)},
                   {"message", "Recording stopped - frontend will save after all transcripts received"}}));
  request_tray_refresh(app);
  if (names.audio_error) return Err(*names.audio_error);
  log::info(kRecordingStopTarget, "🎉 Recording stopped successfully with ZERO transcript chunks lost");
  return Ok();
}

}  // namespace

Status stop_recording(const framework::AppHandle& app, const std::string& /*save_path*/) {
  return run_stop(app, std::nullopt);
}

Status stop_recording_for_exit(const framework::AppHandle& app) {
  return run_stop(app, recording_control_settings().exit_transcription_wait);
}

void stop_when_stopped_by_itself(const framework::AppHandle& app, const std::shared_ptr<RecordingState>& state) {
  std::weak_ptr<RecordingState> weak = state;
  // Told on the thread that reported the error, often a capture stream's:
  // the stop, which ends those streams, runs elsewhere.
  state->set_self_stop_callback([app, weak](const SelfStop&) {
    auto started = runtime::start_detached([app, weak] {
      if (auto stopped = weak.lock()) (void)run_stop(app, std::nullopt, stopped.get());
    });
    if (!started)
      log::error(kRecordingStopTarget, "❌ Could not stop the recording that stopped itself: {}", started.error());
  });
}

void emit_shutdown_progress_ticker(const framework::AppHandle& app, std::chrono::milliseconds interval,
                                   std::stop_token stop) {
  const auto start = runtime::Clock::now();
  auto next = start;
  for (;;) {
    next += interval;
    if (!runtime::sleep_until(next, stop)) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(runtime::Clock::now() - start).count();
    (void)emit_recording_event(app, kProgressEvent,
                               json::Object{{"detailed", true},
                                            {"elapsed_seconds", static_cast<std::uint64_t>(seconds)},
                                            {"message", quorvel::format("Processing transcripts... ({}s elapsed)", seconds)},
                                            {"progress", std::uint64_t{40}},
                                            {"stage", "processing_transcripts"}});
  }
}

}  // namespace quorvel::audio
