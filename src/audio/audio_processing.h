// Sample-level stages of capture processing: down-mixing, the one-shot
// resampler, the microphone's high-pass filter and its loudness normaliser.
// Each object belongs to one stream and is used by one thread at a time.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/loudness_meter.h"
#include "base/result.h"

namespace quorvel::audio {

inline constexpr const char* kAudioProcessingTarget = "app_lib::audio::audio_processing";

// Averages the first two channels of each interleaved frame (one channel:
// a copy). A trailing partial frame is averaged over the samples it has,
// divided by the same count. `channels` of 0 is treated as 1.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

// Resamples a whole buffer on its own with a fresh windowed-sinc resampler
// chosen by the strategy table. Never fails: when resampling cannot be done
// the input comes back unchanged.
std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t from_rate,
                                  std::uint32_t to_rate);
// The same, but a resampling that cannot be done is an error, so callers that
// label the result with `to_rate` never pass on audio at the old rate.
Result<std::vector<float>> try_resample_audio(std::span<const float> samples, std::uint32_t from_rate,
                                              std::uint32_t to_rate);

class LoudnessNormalizer;

// The normaliser's limiter: scales by a gain, delays by D - 1 samples and
// holds every sample whose magnitude exceeds the ceiling at the ceiling.
struct PeakLimiter {
  static constexpr float kCeiling = 0.8912509f;  // -1 dBFS

  explicit PeakLimiter(std::size_t delay) : delay_line(delay, 0.0f), gain_line(delay, 1.0f) {}

  // One output per input.
  void process(std::span<const float> samples, float gain, float* out);

  // One step on the caller's copy of the position, for a loop of its own.
  float step(float y, std::size_t& pos) {
    delay_line[pos] = y;
    gain_line[pos] = std::abs(y) > kCeiling ? kCeiling / std::abs(y) : 1.0f;
    pos = pos + 1 == delay_line.size() ? 0 : pos + 1;
    return delay_line[pos] * gain_line[pos];
  }

  std::vector<float> delay_line;
  std::vector<float> gain_line;  // the reduction for each delayed sample
  std::size_t position = 0;
};

// A one-pole high-pass filter whose state carries from call to call.
class HighPassFilter {
 public:
  HighPassFilter(float cutoff_hz, std::uint32_t sample_rate);

  std::vector<float> process(std::span<const float> samples);

  float alpha() const { return alpha_; }
  float cutoff_hz() const { return cutoff_hz_; }
  float sample_rate() const { return sample_rate_; }

 private:
  friend class LoudnessNormalizer;
  float sample_rate_;
  float cutoff_hz_;
  float alpha_;
  float prev_input_ = 0.0f;
  float prev_output_ = 0.0f;
};

// Steers a stream towards -23 LUFS integrated loudness (EBU R 128), with a
// 10 ms look-ahead limiter holding peaks at -1 dBFS.
class LoudnessNormalizer {
 public:
  static constexpr std::size_t kFrameBlock = 512;
  static constexpr double kTargetLufs = -23.0;
  static constexpr float kPeakCeiling = PeakLimiter::kCeiling;

  static Result<LoudnessNormalizer> create(std::uint32_t channels, std::uint32_t sample_rate);
  std::vector<float> process(std::span<const float> samples);
  // The same as process(high_pass.process(samples)), in one pass: the
  // microphone's chain. Mono normalisers only; others run the two in turn.
  std::vector<float> process(std::span<const float> samples, HighPassFilter& high_pass);

  // What the limiter still holds back, as if silence followed: the output
  // of the last look-ahead's samples, for a stream that ends.
  std::vector<float> drain();

  // The samples the limiter's look-ahead delays the output by.
  static constexpr std::size_t look_ahead(std::uint32_t sample_rate) {
    return sample_rate / 100 > 1 ? sample_rate / 100 - 1 : 0;
  }

  float gain() const { return gain_; }
  std::size_t delay_length() const { return limiter_.delay_line.size(); }

 private:
  LoudnessNormalizer(LoudnessMeter meter, std::uint32_t channels, std::size_t delay);
  void update_gain();
  std::vector<float> process_interleaved(std::span<const float> samples);
  std::vector<float> process_mono(std::span<const float> samples, HighPassFilter* high_pass);
  // Returns the last sample the meter took, for a limiter step left to the caller.
  template <bool kHighPass>
  float run_mono(const float* in, float* out, std::size_t n, std::size_t limited, HighPassFilter* high_pass);

  LoudnessMeter meter_;
  std::uint32_t channels_;
  // More than one channel: the interleaved samples of the next meter update.
  std::vector<float> frame_buffer_;
  // One channel: samples since the last update, which the meter already has.
  std::size_t block_fill_ = 0;
  std::uint64_t gain_blocks_ = 0;
  float gain_ = 1.0f;
  PeakLimiter limiter_;
};

}  // namespace quorvel::audio
