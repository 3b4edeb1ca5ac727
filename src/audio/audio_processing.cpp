#include "audio/audio_processing.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "audio/sinc_resampler.h"
#include "base/log.h"

namespace quorvel::audio {

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  std::size_t stride = std::max<std::size_t>(channels, 1);
  if (stride == 1) return {samples.begin(), samples.end()};
  const float divisor = 2.0f;
  std::vector<float> out;
  out.reserve((samples.size() + stride - 1) / stride);
  std::size_t i = 0;
  for (; i + stride <= samples.size(); i += stride) out.push_back((samples[i] + samples[i + 1]) / divisor);
  if (i < samples.size()) {
    float sum = samples[i];
    if (i + 1 < samples.size()) sum += samples[i + 1];
    out.push_back(sum / divisor);
  }
  return out;
}

std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t from_rate,
                                  std::uint32_t to_rate) {
  if (samples.empty()) return {};
  if (from_rate == to_rate) return {samples.begin(), samples.end()};

  double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  ResamplingStrategy strategy = resampling_strategy(ratio);
  log::debug(kAudioProcessingTarget, "{}: {}Hz → {}Hz (ratio: {:.2f}x)", strategy.name, from_rate,
             to_rate, ratio);

  std::vector<float> out;
  auto resampler = SincResampler::create(sinc_params_for(from_rate, to_rate, samples.size()));
  Status run = resampler ? resampler->process_last(samples, out) : Status(tl::unexpect, resampler.error());
  if (!run) {
    log::debug(kAudioProcessingTarget, "Resampling failed: {}, returning original audio", run.error());
    return {samples.begin(), samples.end()};
  }
  log::debug(kAudioProcessingTarget, "Resampling complete: {} samples → {} samples", samples.size(),
             out.size());
  return out;
}

HighPassFilter::HighPassFilter(float cutoff_hz, std::uint32_t sample_rate)
    : sample_rate_(static_cast<float>(sample_rate)), cutoff_hz_(cutoff_hz) {
  log::info(kAudioProcessingTarget, "Initializing high-pass filter: cutoff={}Hz @ {}Hz", cutoff_hz,
            sample_rate);
  float rc = 1.0f / (2.0f * std::numbers::pi_v<float> * cutoff_hz);
  float dt = 1.0f / sample_rate_;
  alpha_ = rc / (rc + dt);
}

std::vector<float> HighPassFilter::process(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  float prev_in = prev_input_;
  float prev_out = prev_output_;
  for (float x : samples) {
    float y = ((prev_out + x) - prev_in) * alpha_;
    prev_in = x;
    prev_out = y;
    out.push_back(y);
  }
  prev_input_ = prev_in;
  prev_output_ = prev_out;
  return out;
}

namespace {

std::string meter_error_text(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM: return "out of memory";
    case EBUR128_ERROR_INVALID_MODE: return "invalid mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "invalid channel index";
    case EBUR128_ERROR_NO_CHANGE: return "no change";
    default: return "error code " + std::to_string(code);
  }
}

}  // namespace

struct LoudnessNormalizer::Meter {
  explicit Meter(ebur128_state* s) : state(s) {}
  ~Meter() { ebur128_destroy(&state); }
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  ebur128_state* state;
};

LoudnessNormalizer::LoudnessNormalizer(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer& LoudnessNormalizer::operator=(LoudnessNormalizer&&) noexcept = default;
LoudnessNormalizer::~LoudnessNormalizer() = default;

LoudnessNormalizer::LoudnessNormalizer(std::unique_ptr<Meter> meter,
                                       std::uint32_t channels, std::size_t delay)
    : meter_(std::move(meter)), channels_(channels), delay_line_(delay, 0.0f), gain_line_(delay, 1.0f) {
  frame_buffer_.reserve(kFrameBlock);
}

Result<LoudnessNormalizer> LoudnessNormalizer::create(std::uint32_t channels, std::uint32_t sample_rate) {
  // Integrated loudness only: the meter's true-peak mode costs three times
  // the rest of the chain and its value is never read.
  ebur128_state* raw = ebur128_init(channels, sample_rate, EBUR128_MODE_I);
  if (raw == nullptr)
    return Errf("Failed to create EBU R128 normalizer: the meter does not accept {} channels at {} Hz",
                channels, sample_rate);
  auto meter = std::make_unique<Meter>(raw);
  std::size_t delay = std::max<std::size_t>(1, sample_rate / 100);
  return LoudnessNormalizer(std::move(meter), channels, delay);
}

void LoudnessNormalizer::update_gain() {
  std::size_t frames = frame_buffer_.size() / std::max<std::uint32_t>(channels_, 1);
  int rc = ebur128_add_frames_float(meter_->state, frame_buffer_.data(), frames);
  if (rc != EBUR128_SUCCESS) {
    log::warn(kAudioProcessingTarget, "Failed to add frames to EBU R128: {}", meter_error_text(rc));
    return;
  }
  double loudness = 0.0;
  if (ebur128_loudness_global(meter_->state, &loudness) != EBUR128_SUCCESS) return;
  if (std::isfinite(loudness) && loudness < 0.0) {
    float gain_db = static_cast<float>(kTargetLufs - loudness);
    gain_ = std::pow(10.0f, gain_db / 20.0f);
  }
}

std::vector<float> LoudnessNormalizer::process(std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  const std::size_t d = delay_line_.size();
  for (float x : samples) {
    frame_buffer_.push_back(x);
    if (frame_buffer_.size() >= kFrameBlock) {
      update_gain();
      frame_buffer_.clear();
    }
    float y = x * gain_;
    delay_line_[position_] = y;
    float magnitude = std::abs(y);
    gain_line_[position_] = magnitude > peak_ceiling_ ? peak_ceiling_ / magnitude : 1.0f;
    position_ = position_ + 1 == d ? 0 : position_ + 1;
    out.push_back(delay_line_[position_] * gain_line_[position_]);
  }
  return out;
}

}  // namespace quorvel::audio
