/*
 * Mixes interleaved audio down to mono, converts its sample rate, and runs it through a high-pass
 * filter, a loudness gain and a peak limiter. The filter and the normaliser carry state between
 * calls, so a stream's buffers must reach the same objects in capture order. In the normaliser the
 * meter measures the signal before gain, update_gain turns that reading into a gain, and
 * PeakLimiter caps and delays the scaled signal. Mono input does this in one loop, while other
 * channel counts collect blocks in a buffer first.
 */
#include "audio/audio_processing.h"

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
  // Rounds up so that a trailing partial frame gets its own output: 7 samples of 3 channels give
  // (7 + 2) / 3 = 3 outputs, though only 2 frames are whole.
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
  // Used here only for the log line; the resampler's own settings come from sinc_params_for below.
  ResamplingStrategy strategy = resampling_strategy(ratio);
  log::debug(kAudioProcessingTarget, "{}: {}Hz → {}Hz (ratio: {:.2f}x)", strategy.name, from_rate,
             to_rate, ratio);

  std::vector<float> out;
  // The buffer's full length is passed as the chunk size, so a single process_last call takes in
  // the whole input.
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
    // The caller gets audio still at from_rate and learns of it only through this log line;
    // callers that must know use try_resample_audio.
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
  // At 80 Hz and 48000 Hz, rc is about 0.001989 and dt about 0.0000208, so alpha is about 0.9896.
  // A higher cutoff gives a smaller alpha.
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
    // Only changes in the input add to the output. A constant input of 1.0 after silence gives
    // alpha, then alpha squared and so on, fading towards zero, which removes any constant offset.
    float y = ((prev_out + x) - prev_in) * alpha;
    prev_in = x;
    prev_out = y;
    dst[i] = y;
  }
  // Saved so that the next buffer continues the recurrence; starting from zero there would put a
  // step at the join.
  prev_input_ = prev_in;
  prev_output_ = prev_out;
  return out;
}

LoudnessNormalizer::LoudnessNormalizer(LoudnessMeter meter, std::uint32_t channels, std::size_t delay)
    : meter_(std::move(meter)), channels_(channels), limiter_(delay) {
  // Mono samples go straight into the meter, so only the other layouts need this buffer.
  if (channels_ != 1) frame_buffer_.reserve(kFrameBlock);
}

Result<LoudnessNormalizer> LoudnessNormalizer::create(std::uint32_t channels, std::uint32_t sample_rate) {
  // Integrated loudness only: true peak would cost three times the rest of
  // the chain and its value is never read.
  auto meter = LoudnessMeter::create(channels, sample_rate);
  if (!meter)
    return Errf("Failed to create EBU R128 normalizer: the meter does not accept {} channels at {} Hz",
                channels, sample_rate);
  // The limiter delays by one sample less than its line length. At 48000 Hz look_ahead gives 479,
  // so the line has 480 slots; the added 1 also keeps at least one slot at very low rates.
  return LoudnessNormalizer(std::move(*meter), channels, look_ahead(sample_rate) + 1);
}

void LoudnessNormalizer::update_gain() {
  // The loudness moves only when the meter takes in a block.
  if (meter_.blocks() == gain_blocks_) return;
  gain_blocks_ = meter_.blocks();
  double loudness = meter_.loudness_global();
  // An infinite or non-negative reading leaves the previous gain in place, which is 1.0 until the
  // first usable reading.
  if (std::isfinite(loudness) && loudness < 0.0) {
    float gain_db = static_cast<float>(kTargetLufs - loudness);
    // Converts decibels to a linear factor: a loudness of -33 needs +10 dB, a gain of about 3.16,
    // while -13 needs -10 dB, about 0.316.
    gain_ = std::pow(10.0f, gain_db / 20.0f);
  }
}

std::vector<float> LoudnessNormalizer::process(std::span<const float> samples) {
  return channels_ == 1 ? process_mono(samples, nullptr) : process_interleaved(samples);
}

std::vector<float> LoudnessNormalizer::process(std::span<const float> samples, HighPassFilter& high_pass) {
  if (channels_ == 1) return process_mono(samples, &high_pass);
  return process_interleaved(high_pass.process(samples));
}

// Samples are limited as they arrive and only the metering waits for a full block, so the output
// has the input's length. With an empty buffer, 600 samples split into 512, which bring an update,
// and 88 that stay buffered; the next call then needs 424 to complete the block.
std::vector<float> LoudnessNormalizer::process_interleaved(std::span<const float> samples) {
  std::vector<float> out(samples.size());
  std::size_t done = 0;
  while (done < samples.size()) {
    // Up to the sample that completes the meter's block: that sample is
    // already scaled with the gain the block yields.
    std::size_t take = std::min(samples.size() - done, kFrameBlock - frame_buffer_.size());
    std::span<const float> segment = samples.subspan(done, take);
    frame_buffer_.insert(frame_buffer_.end(), segment.begin(), segment.end());
    if (frame_buffer_.size() == kFrameBlock) {
      limiter_.process(segment.first(take - 1), gain_, out.data() + done);
      meter_.add_frames(frame_buffer_);
      update_gain();
      frame_buffer_.clear();
      limiter_.process(segment.last(1), gain_, out.data() + done + take - 1);
    } else {
      limiter_.process(segment, gain_, out.data() + done);
    }
    done += take;
  }
  return out;
}

std::vector<float> LoudnessNormalizer::process_mono(std::span<const float> samples, HighPassFilter* high_pass) {
  std::vector<float> out(samples.size());
  std::size_t done = 0;
  while (done < samples.size()) {
    // A run ends where the gain is due or the meter completes a block.
    std::size_t to_update = kFrameBlock - block_fill_;
    std::size_t take = std::min({samples.size() - done, to_update, meter_.frames_to_block()});
    bool updates = take == to_update;
    // The sample that brings the update is scaled with the gain it yields.
    std::size_t limited = updates ? take - 1 : take;
    float last = high_pass ? run_mono<true>(samples.data() + done, out.data() + done, take, limited, high_pass)
                           : run_mono<false>(samples.data() + done, out.data() + done, take, limited, nullptr);
    // Counted apart from the meter's own blocks, so the gain is checked every 512 samples however
    // the input is cut into calls.
    block_fill_ += take;
    if (updates) {
      block_fill_ = 0;
      update_gain();
      // run_mono has metered this sample but left out its limiter step, which must come after
      // update_gain and before the next run to keep the delay line in order.
      limiter_.process(std::span(&last, 1), gain_, out.data() + done + take - 1);
    }
    done += take;
  }
  return out;
}

// One loop for the high-pass, the meter's filter and the limiter: three
// independent recurrences that the processor overlaps.
template <bool kHighPass>
float LoudnessNormalizer::run_mono(const float* in, float* out, std::size_t n, std::size_t limited,
                                  HighPassFilter* high_pass) {
  float alpha = 0.0f, prev_in = 0.0f, prev_out = 0.0f;
  if constexpr (kHighPass) {
    alpha = high_pass->alpha_;
    prev_in = high_pass->prev_input_;
    prev_out = high_pass->prev_output_;
  }
  // Constant for the whole run, since update_gain is called only between runs.
  const float gain = gain_;
  std::size_t pos = limiter_.position;

  // Handed on as a copy: the address of `run` never escapes, so it stays in
  // registers.
  LoudnessMeter::MonoRun run = meter_.begin_mono();
  double* ring = run.ring;
  float x = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    x = in[i];
    if constexpr (kHighPass) {
      float y = ((prev_out + x) - prev_in) * alpha;
      prev_in = x;
      prev_out = y;
      x = y;
    }
    // The meter takes the filtered sample before gain, so the normaliser does not measure its own
    // correction. The caller keeps n within frames_to_block(), which bounds this index.
    ring[i] = run.step(static_cast<double>(x));
    if (i < limited) out[i] = limiter_.step(x * gain, pos);
  }
  meter_.end_mono(LoudnessMeter::MonoRun(run), n);
  limiter_.position = pos;
  if constexpr (kHighPass) {
    high_pass->prev_input_ = prev_in;
    high_pass->prev_output_ = prev_out;
  }
  return x;
}

std::vector<float> LoudnessNormalizer::drain() {
  // One sample less than the line length is enough to push out what is held: 479 zeros for 480
  // slots. The gain of 1.0 has no effect on zeros.
  const std::vector<float> silence(limiter_.delay_line.size() - 1, 0.0f);
  std::vector<float> out(silence.size());
  limiter_.process(silence, 1.0f, out.data());
  return out;
}

// The output must not overlap the input, because a stretch's outputs are written before its inputs
// are read.
void PeakLimiter::process(std::span<const float> samples, float gain, float* out) {
  const std::size_t d = delay_line.size();
  float* delay = delay_line.data();
  float* reduction = gain_line.data();
  std::size_t pos = position;
  std::size_t i = 0;
  while (i < samples.size()) {
    // A stretch that does not wrap: step k stores at pos + k and then reads
    // pos + k + 1, which the stretch has not stored yet, so all reads can go
    // first and all stores after them.
    std::size_t run = std::min(samples.size() - i, d - 1 - pos);
    // Zero means the position is on the last slot, where the read wraps to slot 0; step handles
    // that one sample.
    if (run == 0) {
      out[i] = step(samples[i] * gain, pos);
      ++i;
      continue;
    }
    for (std::size_t k = 0; k < run; ++k) out[i + k] = delay[pos + 1 + k] * reduction[pos + 1 + k];
    for (std::size_t k = 0; k < run; ++k) {
      float y = samples[i + k] * gain;
      float magnitude = std::abs(y);
      delay[pos + k] = y;
      // The reduction is stored beside its sample and applied when that sample leaves: a magnitude
      // of 2.0 gets about 0.4456 and comes out at the ceiling.
      reduction[pos + k] = magnitude > kCeiling ? kCeiling / magnitude : 1.0f;
    }
    pos += run;
    i += run;
  }
  position = pos;
}

}  // namespace quorvel::audio
