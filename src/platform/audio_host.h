// The audio host: endpoints, their configurations and capture streams.
//
//   auto host = platform::audio_hosts()->default_host();
//   for (auto& device : TRY(host->input_devices())) log(TRY(device->name()));
//   auto stream = TRY(device->build_input_stream(config, on_data, on_error));
//   TRY(stream->play());
//
// A host is one connection to the sound system, opened on first use and
// closed with the host; device handles outlive it. The backend here is
// PulseAudio (audio_host_pulse.h); tests install a scripted fake through
// set_audio_hosts.
//
// Streams: a stream's callbacks run on that stream's own thread, one at a
// time. Destroying the stream joins the thread and releases both callbacks;
// neither runs afterwards. Never destroy a stream from its own callbacks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_format_bytes(SampleFormat format);

// Buffer-size limits in frames.
struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// One supported configuration range of an endpoint.
struct StreamConfigRange {
  std::optional<BufferSizeRange> buffer_size;  // none: not reported
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamConfigRange&) const = default;
};

// A configuration a stream is opened with: a default configuration, or one
// made from a range at its maximum rate.
struct StreamConfig {
  std::optional<BufferSizeRange> buffer_size;  // none: the host's default
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;

  static StreamConfig from_range(const StreamConfigRange& range) {
    return {range.buffer_size, range.max_sample_rate, range.channels, range.sample_format};
  }
};

// "2 channels, 48000 Hz, F32, default buffer size" for the logs.
std::string describe(const StreamConfig& config);

// One interleaved buffer of captured frames, valid during the callback.
struct InputBuffer {
  std::span<const std::byte> bytes;
  SampleFormat format = SampleFormat::F32;
  std::uint16_t channels = 0;
  // Frames the sound system dropped right before `bytes` because the stream
  // was not read in time: that much of the stream's time holds no audio.
  // Told in a buffer of its own, with no bytes.
  std::uint64_t lost_frames = 0;
  // Frames of the stream's time right before `bytes` in which its device
  // was suspended and so gave no audio: silence, nothing lost. Told in a
  // buffer of its own, with no bytes.
  std::uint64_t suspended_frames = 0;
  // On the first buffer a stream delivers after play(): when its first
  // frame was captured, on the monotonic clock (steady_clock), by the sound
  // server's timing: when the device took it in or, on an output device,
  // when the device plays it. None where the server told no timing.
  std::optional<std::chrono::steady_clock::time_point> captured_at = std::nullopt;

  std::size_t frames() const {
    std::size_t frame = sample_format_bytes(format) * channels;
    return frame ? bytes.size() / frame : 0;
  }
  // The samples as T, which must match the format.
  template <class T>
  std::span<const T> samples() const {
    return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
  }
};

using DataCallback = std::function<void(const InputBuffer& buffer)>;
// The error's display text.
using ErrorCallback = std::function<void(const std::string& error)>;

// Created paused.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status play() = 0;
  virtual Status pause() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<StreamConfig> default_input_config() const = 0;
  virtual Result<StreamConfig> default_output_config() const = 0;
  virtual Result<std::vector<StreamConfigRange>> supported_input_configs() const = 0;
  virtual Result<std::vector<StreamConfigRange>> supported_output_configs() const = 0;
  // On an output device the stream captures what the device plays.
  virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                  DataCallback on_data,
                                                                  ErrorCallback on_error) const = 0;
};

// Reference-counted; released with its last copy.
using AudioDeviceHandle = std::shared_ptr<const AudioDevice>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Endpoints with at least one supported output configuration.
  virtual Result<std::vector<AudioDeviceHandle>> output_devices() = 0;
  // Endpoints with at least one supported input configuration.
  virtual Result<std::vector<AudioDeviceHandle>> input_devices() = 0;
  // Every endpoint, without either filter.
  virtual Result<std::vector<AudioDeviceHandle>> devices() = 0;
  virtual std::optional<AudioDeviceHandle> default_input_device() = 0;
  virtual std::optional<AudioDeviceHandle> default_output_device() = 0;
};

// Opens hosts. The Windows host and the default host are kept apart so that
// the fallbacks between them stay testable; here both are the same backend.
class AudioHosts {
 public:
  virtual ~AudioHosts() = default;
  virtual std::unique_ptr<AudioHost> windows_host() = 0;
  virtual std::unique_ptr<AudioHost> default_host() = 0;
};

// The process's hosts: PulseAudio with its default settings unless replaced.
std::shared_ptr<AudioHosts> audio_hosts();
// Replaces them (null: back to the default); answers the previous ones.
std::shared_ptr<AudioHosts> set_audio_hosts(std::shared_ptr<AudioHosts> hosts);

}  // namespace quorvel::platform
