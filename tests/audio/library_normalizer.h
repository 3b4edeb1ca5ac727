// The microphone's loudness normaliser as it was built on libebur128 (its
// meter, with the same limiter): the reference our own meter and chain are
// held to, sample for sample, by the tests and the audio benchmark.
#pragma once

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/audio_processing.h"

namespace quorvel::audio::reference {

// The library's meter in the mode the normaliser used.
class LibraryMeter {
 public:
  LibraryMeter(std::uint32_t channels, std::uint32_t rate)
      : state_(ebur128_init(channels, rate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM)) {}
  ~LibraryMeter() { ebur128_destroy(&state_); }
  LibraryMeter(const LibraryMeter&) = delete;
  LibraryMeter& operator=(const LibraryMeter&) = delete;

  bool add_frames(const float* interleaved, std::size_t frames) {
    return ebur128_add_frames_float(state_, interleaved, frames) == EBUR128_SUCCESS;
  }
  double global() {
    double value = 0.0;
    if (ebur128_loudness_global(state_, &value) != EBUR128_SUCCESS) return std::nan("");
    return value;
  }

 private:
  ebur128_state* state_;
};

class LibraryNormalizer {
 public:
  LibraryNormalizer(std::uint32_t channels, std::uint32_t rate)
      : meter_(channels, rate),
        channels_(channels),
        limiter_(std::max<std::size_t>(1, rate / 100)) {
    frame_buffer_.reserve(LoudnessNormalizer::kFrameBlock);
  }

  std::vector<float> process(std::span<const float> samples) {
    std::vector<float> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      frame_buffer_.push_back(samples[i]);
      if (frame_buffer_.size() == LoudnessNormalizer::kFrameBlock) {
        if (meter_.add_frames(frame_buffer_.data(), frame_buffer_.size() / channels_)) {
          double loudness = meter_.global();
          if (std::isfinite(loudness) && loudness < 0.0) {
            float gain_db = static_cast<float>(LoudnessNormalizer::kTargetLufs - loudness);
            gain_ = std::pow(10.0f, gain_db / 20.0f);
          }
        }
        frame_buffer_.clear();
      }
      out[i] = limiter_.step(samples[i] * gain_, limiter_.position);
    }
    return out;
  }

  float gain() const { return gain_; }

 private:
  LibraryMeter meter_;
  std::uint32_t channels_;
  std::vector<float> frame_buffer_;
  float gain_ = 1.0f;
  PeakLimiter limiter_;
};

}  // namespace quorvel::audio::reference
