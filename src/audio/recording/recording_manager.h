// One recording from its start to its end: its state, capture streams,
// mixing pipeline, file saver and device monitor.
//
//   auto manager = RecordingManager::create();
//   manager->recording_saver().set_meeting_name("Weekly sync");
//   manager->state()->set_error_callback(...);
//   auto transcription_rx = TRY(manager->start(mic, system, auto_save));
//   ... pause_recording / poll_device_event / attempt_device_reconnect ...
//   // the stop: measure the active duration first, then
//   manager->stop_streams_with_flush();
//   manager->save_recording(app, duration);
//
// The manager is not thread-safe: once started it lives in RECORDING_MANAGER
// (recording_commands.h) and is used only under that lock. Destroying it
// cleans up the state first, then releases the streams (stopping them), the
// pipeline (which ends by itself once drained), the saver and the monitor.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/device_monitor.h"
#include "audio/recording/pipeline.h"
#include "audio/recording/recording_saver.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/stream.h"
#include "base/result.h"
#include "base/runtime_channel.h"
#include "framework/app.h"
#include "records/audio_types.h"

namespace quorvel::audio {

inline constexpr const char* kRecordingManagerTarget = "app_lib::audio::recording_manager";

struct RecordingManagerSettings {
  // The start waits this long at most for the first audio of every stream it
  // opened: a sound server can take a second or two before a new stream
  // delivers anything, and what is said meanwhile is in no stream.
  std::chrono::milliseconds first_audio_wait{3000};
  // Between stopping and reopening the stream of a reconnect.
  std::chrono::milliseconds reconnect_delay{100};
  RecordingSaverSettings saver{};
  PipelineOptions pipeline{};
  DeviceMonitorSettings monitor{};
};

class RecordingManager {
 public:
  // An idle manager: state not started, no streams, no pipeline task, a
  // monitor without task and a saver without folder. Cannot fail.
  static std::unique_ptr<RecordingManager> create(RecordingManagerSettings settings = {});

  explicit RecordingManager(RecordingManagerSettings settings);
  ~RecordingManager();
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // Prepares the saver, starts the state, opens the streams (a null device:
  // no stream of that kind) and then the pipeline, which takes what they
  // captured meanwhile, waits (bounded) for each stream's first audio and
  // starts the monitor. Answers the transcription channel's receiving end. A
  // meeting folder that cannot be made fails first, before any capture. On
  // a later failure the meeting folder is removed again; the rest is undone
  // by destroying the manager.
  Result<runtime::Receiver<AudioChunk>> start(SharedDevice microphone, SharedDevice system, bool auto_save);

  // The state's refusal is passed back unchanged.
  Status pause_recording();
  Status resume_recording();

  // The oldest queued device event, without waiting.
  std::optional<DeviceEvent> poll_device_event();

  // Reopens the stream of `type` on the listed device `name`; the other
  // stream runs on, and the reopened source is silent only for the time it
  // had no stream. False when the device is not listed (nothing changed).
  // When reopening fails the previous device's stream is reopened and the
  // error is the answer; should that fail as well, StreamFailed is reported
  // to the state.
  Result<bool> attempt_device_reconnect(const std::string& name, DeviceType type);

  // The stop's capture end: the monitor, the state, the streams, the
  // pipeline's flush signals and its end, then the state's clean-up. Once it
  // returns nothing more reaches the transcription or saver channels.
  // Failures are only logged.
  void stop_streams_with_flush();

  // Merges and finalises the meeting's files. `active_duration` is what the
  // stop measured before it stopped the state; without it the state's
  // current active duration is used (none once it has been cleaned up).
  // Failures are logged; captured audio that could not be saved in the
  // meeting folder is also the answer (naming where it went).
  Status save_recording(const framework::AppHandle& app, std::optional<double> active_duration);

  // ---- for the start and stop commands ----
  const std::shared_ptr<RecordingState>& state() const { return state_; }
  AudioStreamManager& stream_manager() { return *stream_manager_; }
  AudioPipelineManager& pipeline_manager() { return *pipeline_manager_; }
  RecordingSaver& recording_saver() { return *recording_saver_; }
  // For the transcript listener, which keeps writing segments until it is
  // unregistered, also once the stop has taken the manager out of its slot.
  std::shared_ptr<RecordingSaver> shared_recording_saver() const { return recording_saver_; }
  // Present from creation until destruction.
  AudioDeviceMonitor* device_monitor() { return device_monitor_.get(); }

 private:
  Result<runtime::Receiver<AudioChunk>> start_capture(SharedDevice microphone, SharedDevice system,
                                                      runtime::Sender<AudioChunk> saver_tx);
  // Until every opened stream has delivered, at most first_audio_wait.
  void await_first_audio();

  RecordingManagerSettings settings_;
  // In the order of destruction (the destructor releases them in turn).
  std::shared_ptr<RecordingState> state_;
  std::unique_ptr<AudioStreamManager> stream_manager_;
  std::unique_ptr<AudioPipelineManager> pipeline_manager_;
  std::shared_ptr<RecordingSaver> recording_saver_;
  std::unique_ptr<AudioDeviceMonitor> device_monitor_;
  std::optional<runtime::Receiver<DeviceEvent>> device_event_receiver_;
};

}  // namespace quorvel::audio
