// Sample-level stages of capture processing: down-mixing, the one-shot
// resampler, the microphone's high-pass filter and its loudness normaliser.
// Each object belongs to one stream and is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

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

// A one-pole high-pass filter whose state carries from call to call.
class HighPassFilter {
 public:
  HighPassFilter(float cutoff_hz, std::uint32_t sample_rate);

  std::vector<float> process(std::span<const float> samples);

  float alpha() const { return alpha_; }
  float cutoff_hz() const { return cutoff_hz_; }
  float sample_rate() const { return sample_rate_; }

 private:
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
  static constexpr float kPeakCeiling = 0.8912509f;

  static Result<LoudnessNormalizer> create(std::uint32_t channels, std::uint32_t sample_rate);
  LoudnessNormalizer(LoudnessNormalizer&&) noexcept;
  LoudnessNormalizer& operator=(LoudnessNormalizer&&) noexcept;
  ~LoudnessNormalizer();

  std::vector<float> process(std::span<const float> samples);

  float gain() const { return gain_; }
  std::size_t delay_length() const { return delay_line_.size(); }

 private:
  struct Meter;
  LoudnessNormalizer(std::unique_ptr<Meter> meter, std::uint32_t channels, std::size_t delay);
  void update_gain();
  // Scales by the current gain and runs the limiter; one output per input.
  void limit(std::span<const float> samples, float* out);

  std::unique_ptr<Meter> meter_;
  std::uint32_t channels_;
  std::vector<float> frame_buffer_;
  float gain_ = 1.0f;
  float peak_ceiling_ = kPeakCeiling;
  std::vector<float> delay_line_;
  std::vector<float> gain_line_;
  std::size_t position_ = 0;
};

}  // namespace quorvel::audio
