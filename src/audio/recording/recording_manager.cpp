/*
 * Runs one recording from opening its devices to saving its files. The streams deliver into a
 * shared state, the pipeline works from that state and is given two senders, one for the saver and
 * one for the receiver that start returns, and a monitor queues device events for polling.
 * Pausing, polling and reconnecting belong between start and stop_streams_with_flush. Saving comes
 * after that stop, once the flush has pushed the last audio through the pipeline.
 */
#include "audio/recording/recording_manager.h"

#include <algorithm>
#include <thread>

#include "audio/device_detection.h"
#include "audio/devices/discovery.h"
#include "base/debug_quote.h"
#include "base/log.h"

namespace quorvel::audio {
namespace {
constexpr std::uint32_t kKindBufferFrames = 512;

struct PipelineDevice {
  std::string label;
  AudioDeviceKind kind = AudioDeviceKind::Unknown;
};

// An absent device still gets a label and a kind, so the pipeline can be started with either
// source missing.
PipelineDevice describe(const SharedDevice& device, const char* absent_label) {
  if (!device) return {absent_label, AudioDeviceKind::Unknown};
  return {device->name, detect_audio_device_kind(device->name, kKindBufferFrames, kPipelineSampleRate)};
}

// Unlike describe, keeps an absent device absent, so the metadata never receives a placeholder
// label as a device name.
std::optional<std::string> name_of(const SharedDevice& device) {
  return device ? std::optional<std::string>(device->name) : std::nullopt;
}

}  // namespace

std::unique_ptr<RecordingManager> RecordingManager::create(RecordingManagerSettings settings) {
  return std::make_unique<RecordingManager>(std::move(settings));
}

// The state comes first because the stream manager is built on it. The body reads settings_, as
// the parameter has already been moved from. The monitor owns the sending end of the event
// channel; the receiving end stays here for poll_device_event.
RecordingManager::RecordingManager(RecordingManagerSettings settings) : settings_(std::move(settings)) {
  state_ = RecordingState::create();
  stream_manager_ = std::make_unique<AudioStreamManager>(state_);
  auto [events_tx, events_rx] = runtime::channel<DeviceEvent>();
  device_monitor_ = std::make_unique<AudioDeviceMonitor>(std::move(events_tx), settings_.monitor);
  device_event_receiver_ = std::move(events_rx);
  pipeline_manager_ = std::make_unique<AudioPipelineManager>(settings_.pipeline);
  recording_saver_ = create_recording_saver(settings_.saver);
}

// Cleans up the state while every part still exists, then fixes the teardown order by hand:
// streams before the pipeline they feed, the saver after the pipeline that sends to it, the
// monitor before the receiver of its events.
RecordingManager::~RecordingManager() {
  state_->cleanup();
  state_.reset();
  stream_manager_.reset();
  pipeline_manager_.reset();
  recording_saver_.reset();
  device_monitor_.reset();
  device_event_receiver_.reset();
}

// The meeting folder comes first because preparing it yields the sender the pipeline needs. If
// capture then fails, the folder is discarded, so a failed start leaves no recording behind.
Result<runtime::Receiver<AudioChunk>> RecordingManager::start(SharedDevice microphone, SharedDevice system,
                                                              bool auto_save) {
  log::info(kRecordingManagerTarget, "Starting recording manager (auto_save: {})", auto_save);
  runtime::Sender<AudioChunk> saver_tx = TRY(recording_saver_->initialize_meeting_folder(auto_save));
  auto started = start_capture(std::move(microphone), std::move(system), std::move(saver_tx));
  if (!started) recording_saver_->discard_meeting_folder();
  return started;
}

// A failing step returns at once, with the state started and perhaps streams open; the caller of
// start ends those by destroying the manager.
Result<runtime::Receiver<AudioChunk>> RecordingManager::start_capture(SharedDevice microphone, SharedDevice system,
                                                                      runtime::Sender<AudioChunk> saver_tx) {
  auto [transcription_tx, transcription_rx] = runtime::channel<AudioChunk>();
  state_->start();

  // The streams first: the sound server takes a while before a new stream
  // delivers, and the speech engine's start runs meanwhile. What they capture
  // before the pipeline is ready waits in the state.
  TRY(stream_manager_->start_audio_streams(microphone, system));
  // The devices the streams opened, which can differ from those asked for
  // (a name that matched nothing records the default; a failed system
  // stream records none): the files, the pipeline and the monitor follow
  // what is recorded.
  microphone = state_->get_microphone_device();
  system = state_->get_system_device();
  PipelineDevice mic = describe(microphone, "No Microphone");
  PipelineDevice sys = describe(system, "No System Audio");
  TRY(pipeline_manager_->start(state_, std::move(transcription_tx), kPipelineSampleRate, std::move(saver_tx),
                               mic.label, mic.kind, sys.label, sys.kind));
  recording_saver_->update_metadata_devices(name_of(microphone), name_of(system));
  await_first_audio();

  if (device_monitor_) {
    // Monitoring is optional: if it fails to start, the recording goes on without device events.
    if (auto monitoring = device_monitor_->start(microphone, system); !monitoring) {
      log::warn(kRecordingManagerTarget, "Failed to start device monitoring: {}", monitoring.error());
    } else {
      log::info(kRecordingManagerTarget, "✅ Device monitoring started");
    }
  }
  int streams = int(stream_manager_->has_microphone_stream()) + int(stream_manager_->has_system_stream());
  log::info(kRecordingManagerTarget, "Recording manager started successfully with {} active streams", streams);
  // A structured binding is not moved implicitly on return, so the move is written out.
  return std::move(transcription_rx);
}

// Blocks the calling thread, looking every 5 ms until each open stream has delivered audio or
// first_audio_wait has passed. A missing stream is not waited for, so a microphone-only recording
// depends on the microphone alone. A timeout only warns, and a wait of 0 never sleeps.
void RecordingManager::await_first_audio() {
  auto waiting = [&] {
    for (DeviceType type : {DeviceType::Microphone, DeviceType::System})
      if (!state_->stream_missing(type) && !state_->has_audio_from(type)) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + settings_.first_audio_wait;
  while (waiting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (waiting())
    log::warn(kRecordingManagerTarget, "No audio from every stream {} ms after they opened; recording goes on",
              settings_.first_audio_wait.count());
}

Status RecordingManager::pause_recording() {
  log::info(kRecordingManagerTarget, "Pausing recording");
  return state_->pause();
}

Status RecordingManager::resume_recording() {
  log::info(kRecordingManagerTarget, "Resuming recording");
  return state_->resume();
}

// Takes at most one event without waiting; call it until it returns nothing to drain the queue.
std::optional<DeviceEvent> RecordingManager::poll_device_event() {
  if (!device_event_receiver_) return std::nullopt;
  auto event = device_event_receiver_->try_recv();
  if (!event) return std::nullopt;
  return std::move(*event);
}

// False means the name is not listed and the current stream was left untouched; true means the new
// device is recording. An error means the requested device did not open, even if the previous one
// was reopened in its place.
Result<bool> RecordingManager::attempt_device_reconnect(const std::string& name, DeviceType type) {
  log::info(kRecordingManagerTarget, "🔄 Attempting to reconnect device: {} ({})", name, display_name(type));
  std::vector<AudioDeviceInfo> listed = list_audio_devices();
  auto found = std::find_if(listed.begin(), listed.end(), [&](const AudioDeviceInfo& d) { return d.name == name; });
  if (found == listed.end()) {
    log::warn(kRecordingManagerTarget, "❌ Device '{}' not yet available", name);
    return false;
  }
  log::info(kRecordingManagerTarget, "✅ Device '{}' found, recreating stream...", name);
  auto fresh = std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{found->name, found->device_type});

  const bool microphone = type == DeviceType::Microphone;
  // Fetched before the stream stops, so the fallback below knows which device to return to.
  SharedDevice previous = microphone ? state_->get_microphone_device() : state_->get_system_device();
  stream_manager_->stop_stream(type);
  std::this_thread::sleep_for(settings_.reconnect_delay);
  auto reopened = stream_manager_->open_stream(type, fresh);
  if (!reopened) {
    // Left as it is the recording would run on without that source.
    log::error(kRecordingManagerTarget, "Reopening the stream failed: {}; reopening the previous device",
               reopened.error());
    // Having no previous device counts as a failed restore. StreamFailed is reported only when
    // neither device could be opened.
    Status restored = previous ? stream_manager_->open_stream(type, previous) : Err("no previous device");
    if (!restored) {
      log::error(kRecordingManagerTarget, "Reopening the previous device failed: {}", restored.error());
      state_->report_error(AudioError::StreamFailed);
    }
    return tl::make_unexpected(reopened.error());
  }
  if (microphone) {
    state_->set_microphone_device(fresh);
    log::info(kRecordingManagerTarget, "✅ Microphone reconnected successfully");
  } else {
    state_->set_system_device(fresh);
    log::info(kRecordingManagerTarget, "✅ System audio reconnected successfully");
  }
  return true;
}

void RecordingManager::stop_streams_with_flush() {
  log::info(kRecordingManagerTarget, "🚀 Stopping recording streams with IMMEDIATE pipeline flush");
  if (device_monitor_) {
    log::info(kRecordingManagerTarget, "Stopping device monitor first...");
    device_monitor_->stop();
  }
  // Both sources end at this instant: the streams run on until each has
  // delivered what it captured by now.
  state_->end_here();
  state_->stop();
  (void)stream_manager_->stop_streams();
  log::debug(kRecordingManagerTarget, "💨 Forcing pipeline to flush accumulated audio immediately");
  // Flushing waits until the streams have stopped, so their last audio is included; the state is
  // cleaned up only after the pipeline has stopped too.
  pipeline_manager_->force_flush();
  pipeline_manager_->stop();
  state_->cleanup();
  log::info(kRecordingManagerTarget, "✅ Recording streams stopped with immediate flush completed");
}

// A given active_duration wins, even 0.0; only an absent one is replaced by the state's own
// figure. A save that wrote nothing because there was nothing to save is still a success.
Status RecordingManager::save_recording(const framework::AppHandle& app, std::optional<double> active_duration) {
  log::debug(kRecordingManagerTarget, "Saving recording with transcript chunks");
  std::optional<double> duration = active_duration ? active_duration : state_->get_active_recording_duration();
  log::info(kRecordingManagerTarget, "Recording duration from state: {}s", debug_optional(duration));
  auto saved = recording_saver_->stop_and_save(app, duration);
  if (!saved) {
    log::error(kRecordingManagerTarget, "Failed to save recording: {}", saved.error());
    // Only a failure that lost the audio reaches the caller; any other is logged and the result is
    // still success.
    if (recording_saver_->audio_not_saved()) return tl::make_unexpected(saved.error());
  } else if (*saved) {
    log::info(kRecordingManagerTarget, "Recording saved successfully to: {}", **saved);
  } else {
    log::debug(kRecordingManagerTarget, "Recording not saved (auto-save disabled or no audio data)");
  }
  log::debug(kRecordingManagerTarget, "Recording save operation completed");
  return Ok();
}

}  // namespace quorvel::audio
