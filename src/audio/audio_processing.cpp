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
  std::size_t whole = samples.size() / stride;
  std::vector<float> out((samples.size() + stride - 1) / stride);
  const float* src = samples.data();
  for (std::size_t f = 0; f < whole; ++f) out[f] = (src[f * stride] + src[f * stride + 1]) / divisor;
  if (whole < out.size()) {
    std::size_t i = whole * stride;
    float sum = src[i];
    if (i + 1 < samples.size()) sum += src[i + 1];
    out[whole] = sum / divisor;
  }
  return out;
}

Result<std::vector<float>> try_resample_audio(std::span<const float> samples, std::uint32_t from_rate,
                                              std::uint32_t to_rate) {
  if (samples.empty()) return std::vector<float>{};
  if (from_rate == to_rate) return std::vector<float>(samples.begin(), samples.end());

  double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  ResamplingStrategy strategy = resampling_strategy(ratio);
  log::debug(kAudioProcessingTarget, "{}: {}Hz → {}Hz (ratio: {:.2f}x)", strategy.name, from_rate,
             to_rate, ratio);

  std::vector<float> out;
  auto resampler = TRY(SincResampler::create(sinc_params_for(from_rate, to_rate, samples.size())));
  TRY(resampler.process_last(samples, out));
  log::debug(kAudioProcessingTarget, "Resampling complete: {} samples → {} samples", samples.size(),
             out.size());
  return out;
}

std::vector<float> resample_audio(std::span<const float> samples, std::uint32_t from_rate,
                                  std::uint32_t to_rate) {
  auto out = try_resample_audio(samples, from_rate, to_rate);
  if (!out) {
    log::debug(kAudioProcessingTarget, "Resampling failed: {}, returning original audio", out.error());
    return {samples.begin(), samples.end()};
  }
  return std::move(*out);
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
  std::vector<float> out(samples.size());
  // Locals and a plain output pointer keep the recurrence in registers.
  float* dst = out.data();
  const float alpha = alpha_;
  float prev_in = prev_input_;
  float prev_out = prev_output_;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    float x = samples[i];
    float y = ((prev_out + x) - prev_in) * alpha;
    prev_in = x;
    prev_out = y;
    dst[i] = y;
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
  // the rest of the chain and its value is never read. The histogram keeps
  // each query constant-time; without it every query rescans all blocks since
  // the stream started, so a long recording would grow slower and slower.
  ebur128_state* raw = ebur128_init(channels, sample_rate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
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
  std::vector<float> out(samples.size());
  std::size_t done = 0;
  while (done < samples.size()) {
    // Up to the sample that completes the meter's block: that sample is
    // already scaled with the gain the block yields.
    std::size_t take = std::min(samples.size() - done, kFrameBlock - frame_buffer_.size());
    std::span<const float> segment = samples.subspan(done, take);
    frame_buffer_.insert(frame_buffer_.end(), segment.begin(), segment.end());
    if (frame_buffer_.size() == kFrameBlock) {
      limit(segment.first(take - 1), out.data() + done);
      update_gain();
      frame_buffer_.clear();
      limit(segment.last(1), out.data() + done + take - 1);
    } else {
      limit(segment, out.data() + done);
    }
    done += take;
  }
  return out;
}

void LoudnessNormalizer::limit(std::span<const float> samples, float* out) {
  const std::size_t d = delay_line_.size();
  const float gain = gain_;
  const float ceiling = peak_ceiling_;
  float* delay = delay_line_.data();
  float* reduction = gain_line_.data();
  std::size_t pos = position_;
  std::size_t i = 0;
  while (i < samples.size()) {
    // A stretch that does not wrap: step k stores at pos + k and then reads
    // pos + k + 1, which the stretch has not stored yet, so all reads can go
    // first and all stores after them.
    std::size_t run = std::min(samples.size() - i, d - 1 - pos);
    if (run == 0) {
      float y = samples[i] * gain;
      delay[pos] = y;
      reduction[pos] = std::abs(y) > ceiling ? ceiling / std::abs(y) : 1.0f;
      pos = pos + 1 == d ? 0 : pos + 1;
      out[i] = delay[pos] * reduction[pos];
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < run; ++k) out[i + k] = delay[pos + 1 + k] * reduction[pos + 1 + k];
    for (std::size_t k = 0; k < run; ++k) {
      float y = samples[i + k] * gain;
      float magnitude = std::abs(y);
      delay[pos + k] = y;
      reduction[pos + k] = magnitude > ceiling ? ceiling / magnitude : 1.0f;
    }
    pos += run;
    i += run;
  }
  position_ = pos;
}

}  // namespace quorvel::audio
