// The capture streams of a recording: the microphone, and the system audio
// captured by loopback on an output device.
//
//   AudioStreamManager streams(state);
//   TRY(streams.start_audio_streams(mic, speakers));   // either may be null
//   ...
//   streams.stop_streams();   // no capture callback runs afterwards
//
// Creation blocks its caller (device lookup, connecting to the sound
// system); call it from a task, not from a capture callback.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "audio/capture/processor.h"
#include "audio/recording/recording_state.h"
#include "base/result.h"
#include "platform/audio_host.h"
#include "records/audio_types.h"

namespace quorvel::audio {

inline constexpr const char* kStreamTarget = "app_lib::audio::stream";

// The stream object for `format`, opened but not started: I8, I16, I32 and
// F32 get their data callbacks; any other format fails with
// "Unsupported sample format: {}". Each callback holds its own copy of the
// processor.
Result<std::unique_ptr<platform::AudioStream>> build_capture_stream(const platform::AudioDeviceHandle& device,
                                                                    const platform::StreamConfig& config,
                                                                    platform::SampleFormat format,
                                                                    const CaptureProcessor& processor);

// One open capture stream; it delivers once started.
class AudioStream {
 public:
  static Result<AudioStream> create(SharedDevice device, std::shared_ptr<RecordingState> state, DeviceType type);
  Status start();

  AudioStream(AudioStream&&) noexcept = default;
  AudioStream& operator=(AudioStream&&) noexcept = default;
  ~AudioStream() = default;

  // Pauses (a failure is only logged), then releases the stream and its
  // callbacks, and hands on what its processing still held back. Never
  // fails.
  static void stop(AudioStream stream);

  // The device recorded: the lookup's endpoint, which may be named apart
  // from the one asked for.
  const SharedDevice& device() const { return device_; }

 private:
  AudioStream(std::unique_ptr<platform::AudioStream> stream, SharedDevice device, CaptureProcessor processor)
      : stream_(std::move(stream)), device_(std::move(device)), processor_(std::move(processor)) {}

  std::unique_ptr<platform::AudioStream> stream_;
  SharedDevice device_;
  CaptureProcessor processor_;
};

class AudioStreamManager {
 public:
  explicit AudioStreamManager(std::shared_ptr<RecordingState> state);
  ~AudioStreamManager();
  AudioStreamManager(const AudioStreamManager&) = delete;
  AudioStreamManager& operator=(const AudioStreamManager&) = delete;

  // Microphone first: its failure fails the start at once. A system stream
  // that fails is only a warning. Fails when no stream is held afterwards.
  // Both are opened before either starts, so that they start together: a
  // source whose stream took long to open would miss its first part. The
  // state learns each started stream's device as it was recorded, and
  // which kinds have no stream.
  Status start_audio_streams(SharedDevice microphone, SharedDevice system);
  // Always succeeds; harmless on empty slots.
  Status stop_streams();
  // Stops the stream of one kind only; the other one runs on.
  void stop_stream(DeviceType type);
  // Opens a stream of one kind on `device` into its (emptied) slot.
  Status open_stream(DeviceType type, SharedDevice device);

  bool has_microphone_stream() const;
  bool has_system_stream() const;

 private:
  std::optional<AudioStream>& slot(DeviceType type) {
    return type == DeviceType::Microphone ? microphone_stream_ : system_stream_;
  }
  // With the lock held. A stream opened but not started is recorded (its
  // device, and that its kind has a stream) once start_slot starts it.
  Status open_into_slot(DeviceType type, SharedDevice device);
  Status start_slot(DeviceType type);

  mutable std::mutex mutex_;
  std::optional<AudioStream> microphone_stream_;
  std::optional<AudioStream> system_stream_;
  std::shared_ptr<RecordingState> recording_state_;
};

}  // namespace quorvel::audio
