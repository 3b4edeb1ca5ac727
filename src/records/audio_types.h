// Types shared by capture, the mixing pipeline, transcription and saving.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::audio {

// The rate every capture stream is brought to and the pipeline mixes at.
inline constexpr std::uint32_t kPipelineSampleRate = 48000;

enum class DeviceType { Microphone, System };

// "Microphone" / "System": the form stream logs print.
std::string_view debug_name(DeviceType type);
// "Microphone" / "SystemAudio": the form device events carry.
std::string_view display_name(DeviceType type);

// One buffer of mono samples travelling between the audio stages.
struct AudioChunk {
  std::vector<float> data;
  double timestamp = 0.0;  // recording time in seconds when the chunk was stamped
  std::uint64_t chunk_id = 0;
  std::uint32_t sample_rate = 0;
  DeviceType device_type = DeviceType::Microphone;
  // Samples of silence that belong before `data` on the source's timeline:
  // audio the sound system dropped, or time the source had no stream.
  std::uint64_t silence_before = 0;
  // The first chunk of a capture stream (a recording's first, or one opened
  // again by a reconnect).
  bool starts_stream = false;
  // For a stream's first chunk: when the stream's first frame was captured
  // (on the monotonic clock, by the sound server's timing), which is where
  // the chunk's silence and then its data go. None: not known.
  std::optional<std::chrono::steady_clock::time_point> captured_at = std::nullopt;
};

// The kinds of audio failure a recording reports, in their fixed order.
enum class AudioError {
  DeviceDisconnected,
  StreamFailed,
  ProcessingFailed,
  TranscriptionFailed,
  ChannelClosed,
  InitializationFailed,
  ConfigurationError,
  PermissionDenied,
  BufferOverflow,
  SampleRateUnsupported,
};

// The text the "recording-error" event carries.
std::string_view message(AudioError error);
// Whether the recording may go on after the failure.
bool is_recoverable(AudioError error);

}  // namespace quorvel::audio
