// Capture processing: one device buffer in, at most one mono 48 kHz chunk
// out, on the capture stream's own thread.
//
//   auto processor = build_capture_processor(device, state, 44100, 2, DeviceType::Microphone);
//   on_i16_data(processor, samples);   // converts, then process_captured_audio
//
// A CaptureProcessor is copied into a stream's data and error callbacks;
// its mutable parts are shared, so every copy sees the same counter, filter
// and resampler state. Lock order: resampler_input, then
// persistent_resampler; both are released before high_pass_filter, which is
// released before normalizer. No lock is held while the chunk is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_processing.h"
#include "audio/recording/recording_state.h"
#include "audio/sinc_resampler.h"
#include "records/audio_types.h"

namespace quorvel::audio {

inline constexpr const char* kCapturePipelineTarget = "app_lib::audio::pipeline";

template <class T>
struct Guarded {
  std::mutex mutex;
  T value;
};

struct CaptureProcessor {
  static constexpr std::size_t kResamplerChunkSize = 512;

  SharedDevice device;
  std::shared_ptr<RecordingState> recording_state;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  DeviceType device_type = DeviceType::Microphone;
  bool needs_resampling = false;
  std::shared_ptr<std::atomic<std::uint64_t>> chunk_counter;
  std::size_t resampler_chunk_size = kResamplerChunkSize;
  std::shared_ptr<Guarded<std::optional<SincResampler>>> persistent_resampler;
  std::shared_ptr<Guarded<std::vector<float>>> resampler_input;
  std::shared_ptr<Guarded<std::optional<HighPassFilter>>> high_pass_filter;
  std::shared_ptr<Guarded<std::optional<LoudnessNormalizer>>> normalizer;
  // Lost audio not yet handed on, in samples at the pipeline's rate: it
  // goes before the next chunk's samples.
  std::shared_ptr<std::atomic<std::uint64_t>> pending_silence;
  // When the stream's first frame was captured, as its host told, until
  // the first chunk carries it.
  std::shared_ptr<Guarded<std::optional<std::chrono::steady_clock::time_point>>> stream_start;
  // Silence before the stream's first chunk (samples at the pipeline's
  // rate): the microphone limiter's look-ahead for a stream whose chain has
  // none, so that a sound both sources took in at once lands at one place.
  std::size_t delay_to_match = 0;
};

// Never fails: a resampler or normaliser that cannot be made stays absent.
CaptureProcessor build_capture_processor(SharedDevice device, std::shared_ptr<RecordingState> state,
                                         std::uint32_t sample_rate, std::uint16_t channels,
                                         DeviceType device_type);

// One buffer of interleaved f32 samples, `channels` per frame.
void process_captured_audio(const CaptureProcessor& processor, std::span<const float> samples);

// The stream has ended and its callbacks are released: hands on what its
// resampler and the microphone's limiter still hold back, as if silence
// followed, so that its last samples are not lost with it.
void finish_captured_audio(const CaptureProcessor& processor);

// When the stream's first frame was captured, from its host's timing: the
// stream's first chunk is placed by it.
void note_stream_start(const CaptureProcessor& processor, std::chrono::steady_clock::time_point captured);

// `frames` (at the stream's rate) that the sound system dropped before the
// next buffer: warns with the source and the milliseconds lost, reports
// BufferOverflow and keeps that much silence for the next chunk.
void note_lost_audio(const CaptureProcessor& processor, std::uint64_t frames);
// `frames` (at the stream's rate) in which the device was suspended before
// the next buffer: logs it and keeps that much silence for the next chunk;
// no error, nothing lost.
void note_suspended_audio(const CaptureProcessor& processor, std::uint64_t frames);

// Removes the first n samples (n <= size) and answers them; the rest move to
// the front in order.
std::vector<float> collect_drained_samples(std::vector<float>& buffer, std::size_t n);

// Integer samples are divided by the largest positive value and not
// clamped, so the most negative one lands just below -1.
std::vector<float> i8_to_f32(std::span<const std::int8_t> samples);
std::vector<float> i16_to_f32(std::span<const std::int16_t> samples);
std::vector<float> i32_to_f32(std::span<const std::int32_t> samples);

// The data callbacks of the four sample formats a capture stream accepts.
void on_i8_data(const CaptureProcessor& processor, std::span<const std::int8_t> samples);
void on_i16_data(const CaptureProcessor& processor, std::span<const std::int16_t> samples);
void on_i32_data(const CaptureProcessor& processor, std::span<const std::int32_t> samples);
void on_f32_data(const CaptureProcessor& processor, std::span<const float> samples);

}  // namespace quorvel::audio
