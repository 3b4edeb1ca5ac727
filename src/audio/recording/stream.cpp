/*
 * Opens input streams for a microphone and a system source and passes each captured buffer, with
 * its gaps, to a CaptureProcessor. AudioStream pairs one platform stream with its device and
 * processor: create opens it, start lets it play, and stop ends it and finishes the audio still
 * held. AudioStreamManager keeps one slot per source under a single mutex and opens a slot before
 * starting it. It also tells the shared RecordingState which source has no stream, and that flag
 * has to follow what the slots hold.
 */
#include "audio/recording/stream.h"

#include <cstdint>
#include <string>

#include "audio/capture/backend_config.h"
#include "audio/capture/stream_errors.h"
#include "audio/devices/platform/pulse_devices.h"
#include "base/log.h"

namespace quorvel::audio {
namespace {
// Wraps a typed handler as the callback the platform calls for each buffer. The lambda holds its
// own copy of `processor`, so it does not depend on the caller's reference staying alive.
template <class T>
platform::DataCallback data_callback(const CaptureProcessor& processor,
                                     void (*on_data)(const CaptureProcessor&, std::span<const T>)) {
  return [processor, on_data](const platform::InputBuffer& buffer) {
    if (buffer.captured_at) note_stream_start(processor, *buffer.captured_at);
    if (buffer.lost_frames == 0 && buffer.suspended_frames == 0) return on_data(processor, buffer.samples<T>());
    // Gaps are noted before the samples of the same buffer are handed on, suspended time first and
    // lost frames second.
    note_suspended_audio(processor, buffer.suspended_frames);
    note_lost_audio(processor, buffer.lost_frames);
    // A buffer may report a gap and carry no audio; then only the gap is noted.
    if (!buffer.bytes.empty()) on_data(processor, buffer.samples<T>());
  };
}

}  // namespace

Result<std::unique_ptr<platform::AudioStream>> build_capture_stream(const platform::AudioDeviceHandle& device,
                                                                    const platform::StreamConfig& config,
                                                                    platform::SampleFormat format,
                                                                    const CaptureProcessor& processor) {
  platform::DataCallback on_data;
  // The template type, the handler and the format passed in `open` must agree, because the
  // callback reads the buffer's samples as that type. A new format needs its own case here; until
  // then it ends in the error below, before the device is opened.
  switch (format) {
    case platform::SampleFormat::I8: on_data = data_callback<std::int8_t>(processor, on_i8_data); break;
    case platform::SampleFormat::I16: on_data = data_callback<std::int16_t>(processor, on_i16_data); break;
    case platform::SampleFormat::I32: on_data = data_callback<std::int32_t>(processor, on_i32_data); break;
    case platform::SampleFormat::F32: on_data = data_callback<float>(processor, on_f32_data); break;
    default: return Errf("Unsupported sample format: {}", platform::sample_format_name(format));
  }
  // The device's buffer-size limits are not used: the host's default size.
  platform::StreamConfig open{std::nullopt, config.sample_rate, config.channels, format};
  auto on_error = [processor](const std::string& error) { handle_stream_error(processor, error); };
  return device->build_input_stream(open, std::move(on_data), std::move(on_error));
}

// Returns a stream that is open but not yet playing; start must follow. Each TRY leaves early with
// the error, so a caller gets either a complete stream or none.
Result<AudioStream> AudioStream::create(SharedDevice device, std::shared_ptr<RecordingState> state,
                                        DeviceType type) {
  const CaptureBackend backend = get_current_capture_backend();
  const std::string name = device->name;
  log::info(kStreamTarget, "🎵 Stream: Creating audio stream for device: {} with backend: {}, device_type: {}", name,
            display_name(backend), debug_name(type));
  // This platform has one capture path, whatever the backend says.
  log::info(kStreamTarget, "🎵 Stream: use_core_audio = {}, device_type == System: {}", false,
            type == DeviceType::System);
  log::info(kStreamTarget, "🎵 Stream: Using the audio host's capture path for device: {}", name);
  log::info(kStreamTarget, "🎵 Stream: Creating audio host stream for device: {}", name);

  // The lookup supplies both the handle to open and the configuration, so the sample rate,
  // channels and format below belong to the device found, which may differ from the one asked for.
  FoundDevice found = TRY(find_windows_device(*device));
  // The lookup may settle for a name that only contains the asked one, or
  // for the default endpoint: what is recorded is named after that one.
  if (auto actual = found.device->name(); actual && *actual != device->name) {
    log::warn(kStreamTarget, "⚠️ Stream: no {} device named '{}'; recording from '{}' instead", debug_name(type),
              device->name, *actual);
    // Replaced before the processor is built, so that the processor and the returned stream both
    // carry the actual name. The device type stays the one asked for. If the name cannot be read,
    // the asked one is kept.
    device = std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{std::move(*actual), device->device_type});
  }
  const platform::StreamConfig& config = found.config;
  log::info(kStreamTarget, "Audio config - Sample rate: {}, Channels: {}, Format: {}", config.sample_rate,
            config.channels, platform::sample_format_name(config.sample_format));

  // `device` is copied here because the returned stream needs it too, while `state` is handed
  // over.
  CaptureProcessor processor =
      build_capture_processor(device, std::move(state), config.sample_rate, config.channels, type);
  std::unique_ptr<platform::AudioStream> stream =
      TRY(build_capture_stream(found.device, config, config.sample_format, processor));
  return AudioStream(std::move(stream), std::move(device), std::move(processor));
}

Status AudioStream::start() {
  TRY(stream_->play());
  log::info(kStreamTarget, "✅ Audio stream started for device: {}", device_->name);
  return Ok();
}

// Takes the stream by value, so it is used up whatever happens here. The order matters: pause,
// drop the platform stream, and only then finish the held audio.
void AudioStream::stop(AudioStream stream) {
  const std::string name = stream.device_ ? stream.device_->name : std::string();
  log::info(kStreamTarget, "Stopping audio stream for device: {}", name);
  // A stream moved from has neither a stream nor a processor's state.
  const bool opened = stream.stream_ != nullptr;
  if (opened) {
    // A failed pause is only logged, since dropping the stream below must happen either way.
    if (auto paused = stream.stream_->pause(); !paused)
      log::warn(kStreamTarget, "Failed to pause stream before drop: {}", paused.error());
  }
  log::info(kStreamTarget, "Stream paused, now dropping to release callbacks");
  stream.stream_.reset();
  // No callback runs any more: what the stream's processing held back is
  // the last of its audio.
  if (opened) finish_captured_audio(stream.processor_);
  stream.device_.reset();
  log::info(kStreamTarget, "Audio stream stopped and device reference dropped");
}

AudioStreamManager::AudioStreamManager(std::shared_ptr<RecordingState> state) : recording_state_(std::move(state)) {}

// After an explicit stop_streams the slots are empty, so this second call finds nothing to stop.
AudioStreamManager::~AudioStreamManager() {
  if (auto stopped = stop_streams(); !stopped)
    log::warn(kStreamTarget, "Error stopping streams during drop: {}", stopped.error());
}

// Called with mutex_ held, as is start_slot. The new stream is opened before the slot is touched,
// so a failed open leaves the slot as it was.
Status AudioStreamManager::open_into_slot(DeviceType type, SharedDevice device) {
  auto stream = AudioStream::create(device, recording_state_, type);
  if (!stream) return tl::make_unexpected(stream.error());
  slot(type).reset();
  slot(type).emplace(std::move(*stream));
  return Ok();
}

// The slot must already be filled, as it is dereferenced without a check.
Status AudioStreamManager::start_slot(DeviceType type) {
  if (auto started = slot(type)->start(); !started) {
    // Emptying the slot makes a stream that failed to start look the same as one that was never
    // opened.
    slot(type).reset();
    return started;
  }
  // Taken from the slot and not from the caller's argument, because create may have switched to a
  // device with another name.
  if (type == DeviceType::Microphone) recording_state_->set_microphone_device(slot(type)->device());
  else recording_state_->set_system_device(slot(type)->device());
  recording_state_->set_stream_missing(type, false);
  return Ok();
}

// A null device skips that source. A given microphone must open and start or the whole call fails,
// while a system source that fails is logged and the recording goes on without it. Both are opened
// before either starts.
Status AudioStreamManager::start_audio_streams(SharedDevice microphone, SharedDevice system) {
  std::lock_guard lock(mutex_);
  const std::string_view backend = display_name(get_current_capture_backend());
  log::info(kStreamTarget, "🎙️ Starting audio streams with backend: {}", backend);

  if (microphone) {
    log::info(kStreamTarget, "🎤 Creating microphone stream: {}", microphone->name);
    if (auto opened = open_into_slot(DeviceType::Microphone, microphone); !opened) {
      log::error(kStreamTarget, "❌ Failed to create microphone stream: {}", opened.error());
      // Leaves before the system source is opened and before the missing flags are touched.
      return opened;
    }
  } else {
    log::info(kStreamTarget, "ℹ️ No microphone device specified, skipping microphone stream");
  }

  bool system_opened = false;
  if (system) {
    log::info(kStreamTarget, "🔊 Creating system audio stream: {} (backend: {})", system->name, backend);
    if (auto opened = open_into_slot(DeviceType::System, system); !opened) {
      log::warn(kStreamTarget, "⚠️ Failed to create system audio stream: {}", opened.error());
    } else {
      system_opened = true;
    }
  } else {
    log::info(kStreamTarget, "ℹ️ No system device specified, skipping system audio stream");
  }

  // The kinds without a stream are known before any audio comes, so that
  // the first audio does not wait for a source that will never deliver.
  recording_state_->set_stream_missing(DeviceType::Microphone, !microphone);
  // Opened counts as present at this point; the flags set at the end correct this if the start
  // fails.
  recording_state_->set_stream_missing(DeviceType::System, !system_opened);
  if (microphone) {
    if (auto started = start_slot(DeviceType::Microphone); !started) {
      log::error(kStreamTarget, "❌ Failed to create microphone stream: {}", started.error());
      // start_slot has already emptied the microphone's slot, so dropping the system stream leaves
      // neither source, and both are flagged missing.
      system_stream_.reset();
      recording_state_->set_stream_missing(DeviceType::Microphone, true);
      recording_state_->set_stream_missing(DeviceType::System, true);
      return started;
    }
    log::info(kStreamTarget, "✅ Microphone stream created successfully");
  }
  if (system_opened) {
    if (auto started = start_slot(DeviceType::System); !started) {
      log::warn(kStreamTarget, "⚠️ Failed to create system audio stream: {}", started.error());
    } else {
      log::info(kStreamTarget, "✅ System audio stream created with {} backend", backend);
    }
  }

  // Read from the slots themselves, which reflect failed opens and failed starts alike. With a
  // running microphone and a system source that failed, only System is flagged missing and the
  // call succeeds.
  recording_state_->set_stream_missing(DeviceType::Microphone, !microphone_stream_);
  recording_state_->set_stream_missing(DeviceType::System, !system_stream_);
  if (!microphone_stream_ && !system_stream_) return Err("No audio streams could be created");
  return Ok();
}

Status AudioStreamManager::stop_streams() {
  std::lock_guard lock(mutex_);
  log::info(kStreamTarget, "Stopping all audio streams");
  // Microphone first, then system. Each stream is moved out and its slot emptied before the stop,
  // and mutex_ stays held until both have ended.
  for (auto* one : {&microphone_stream_, &system_stream_}) {
    if (!*one) continue;
    AudioStream stream = std::move(**one);
    one->reset();
    AudioStream::stop(std::move(stream));
  }
  log::info(kStreamTarget, "All audio streams stopped successfully");
  return Ok();
}

void AudioStreamManager::stop_stream(DeviceType type) {
  std::lock_guard lock(mutex_);
  // Flagged before the stream ends, and even when the slot is empty, so that the source is already
  // known as missing while its last audio is finished.
  recording_state_->set_stream_missing(type, true);
  if (!slot(type)) return;
  AudioStream stream = std::move(*slot(type));
  slot(type).reset();
  AudioStream::stop(std::move(stream));
}

// `device` must not be null, since its name is logged first. If the open fails, the slot and the
// missing flag stay as they were; if the start fails, the slot is emptied. Only a successful start
// clears the flag.
Status AudioStreamManager::open_stream(DeviceType type, SharedDevice device) {
  std::lock_guard lock(mutex_);
  log::info(kStreamTarget, "Opening the {} stream again: {}", debug_name(type), device->name);
  TRY(open_into_slot(type, std::move(device)));
  return start_slot(type);
}

// Waits for a start or stop in progress, and the answer can be out of date once the lock is
// released.
bool AudioStreamManager::has_microphone_stream() const {
  std::lock_guard lock(mutex_);
  return microphone_stream_.has_value();
}

bool AudioStreamManager::has_system_stream() const {
  std::lock_guard lock(mutex_);
  return system_stream_.has_value();
}

}  // namespace quorvel::audio
