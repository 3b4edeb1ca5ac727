#include "audio/loudness_meter.h"

#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

// Every expression below is evaluated as written: the build must not contract
// a multiply and an add into one instruction (no -ffp-contract=fast with FMA
// enabled), or the values would no longer be the library's.

namespace quorvel::audio {

namespace {

// The library's channel roles, reduced to what the energy sum needs.
enum class Role { Plain, Surround, Unused };

Role default_role(std::uint32_t channels, std::uint32_t c) {
  if (channels == 4) return c < 2 ? Role::Plain : Role::Surround;
  if (channels == 5) return c < 3 ? Role::Plain : Role::Surround;
  switch (c) {
    case 0:
    case 1:
    case 2: return Role::Plain;
    case 4:
    case 5: return Role::Surround;
    default: return Role::Unused;
  }
}

struct Histogram {
  // Energy of each bin's centre, and the bin edges (edge i is the lower edge
  // of bin i; edge 0 is the absolute gate of -70 LUFS).
  std::array<double, LoudnessMeter::kBins> energies;
  std::array<double, LoudnessMeter::kBins + 1> boundaries;

  Histogram() {
    boundaries[0] = std::pow(10.0, (-70.0 + 0.691) / 10.0);
    for (std::size_t i = 0; i < energies.size(); ++i)
      energies[i] = std::pow(10.0, (static_cast<double>(i) / 10.0 - 69.95 + 0.691) / 10.0);
    for (std::size_t i = 1; i < boundaries.size(); ++i)
      boundaries[i] = std::pow(10.0, (static_cast<double>(i) / 10.0 - 70.0 + 0.691) / 10.0);
  }

  std::size_t index(double energy) const {
    std::size_t lo = 0, hi = kBinsEdge;
    do {
      std::size_t mid = (lo + hi) / 2;
      if (energy >= boundaries[mid])
        lo = mid;
      else
        hi = mid;
    } while (hi - lo != 1);
    return lo;
  }

  static constexpr std::size_t kBinsEdge = LoudnessMeter::kBins;
};

const Histogram& histogram_table() {
  static const Histogram table;
  return table;
}

const double kRelativeGateFactor = std::pow(10.0, -10.0 / 10.0);

// How far the fast block energy may lie from the exact one, relative: the
// sum of n non-negative terms in any order is within (n - 1) ulp-halves of the
// true sum, far below this for any block the rates allow.
constexpr double kEnergyTolerance = 1e-9;

std::atomic<bool> always_exact{false};

// The library flushes results below the smallest normal double to zero while
// it filters; here the filter state is flushed after each run instead, as the
// library itself does where it cannot switch the processor's mode. Either way
// a difference stays below 1e-307 and can reach no reported value: squares
// of such numbers are 0, and once the input is non-zero again (at least 1e-45
// as a float) they vanish in the rounding. The flush keeps a long digital
// silence from running on denormals, which are slow.
double flushed(double x) { return std::abs(x) < DBL_MIN ? 0.0 : x; }

void filter_channel(const float* src, std::size_t frames, std::size_t stride,
                                              const std::array<double, 5>& a, const std::array<double, 5>& b,
                                              std::array<double, 5>& v, double* out) {
  double v1 = v[1], v2 = v[2], v3 = v[3], v4 = v[4];
  for (std::size_t i = 0; i < frames; ++i) {
    double v0 = static_cast<double>(src[i * stride]) - a[1] * v1 - a[2] * v2 - a[3] * v3 - a[4] * v4;
    out[i * stride] = b[0] * v0 + b[1] * v1 + b[2] * v2 + b[3] * v3 + b[4] * v4;
    v4 = v3;
    v3 = v2;
    v2 = v1;
    v1 = v0;
  }
  v[1] = flushed(v1);
  v[2] = flushed(v2);
  v[3] = flushed(v3);
  v[4] = flushed(v4);
}

// Sum of squares with independent partial sums; within kEnergyTolerance of
// the library's ordered sum.
double squares(const double* x, std::size_t n, std::size_t stride) {
  double acc[8] = {};
  std::size_t i = 0;
  if (stride == 1) {
    for (; i + 8 <= n; i += 8)
      for (std::size_t k = 0; k < 8; ++k) acc[k] += x[i + k] * x[i + k];
  }
  for (; i < n; ++i) acc[0] += x[i * stride] * x[i * stride];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

namespace detail {
void set_exact_block_energy(bool always) { always_exact.store(always); }
}  // namespace detail

std::optional<LoudnessMeter> LoudnessMeter::create(std::uint32_t channels, std::uint32_t sample_rate) {
  if (channels == 0 || channels > 64) return std::nullopt;
  if (sample_rate < 16 || sample_rate > 2822400) return std::nullopt;
  LoudnessMeter meter(channels, sample_rate);
  // Below about 30 Hz the library's 400 ms window is shorter than its block
  // and it reads outside its buffer.
  if (meter.ring_frames_ < meter.samples_in_100ms_ * 4) return std::nullopt;
  return meter;
}

LoudnessMeter::LoudnessMeter(std::uint32_t channels, std::uint32_t sample_rate)
    : channels_(channels), samples_in_100ms_((sample_rate + 5) / 10) {
  ring_frames_ = std::size_t{sample_rate} * 400 / 1000;
  if (ring_frames_ % samples_in_100ms_ != 0)
    ring_frames_ = (ring_frames_ + samples_in_100ms_) - (ring_frames_ % samples_in_100ms_);
  needed_frames_ = samples_in_100ms_ * 4;

  // K-weighting: a high shelf, then the revised low-frequency B-curve.
  const double rate = static_cast<double>(sample_rate);
  double f0 = 1681.974450955533;
  double G = 3.999843853973347;
  double Q = 0.7071752369554196;
  double K = std::tan(M_PI * f0 / rate);
  double Vh = std::pow(10.0, G / 20.0);
  double Vb = std::pow(Vh, 0.4996667741545416);
  double pb[3] = {0.0, 0.0, 0.0};
  double pa[3] = {1.0, 0.0, 0.0};
  double rb[3] = {1.0, -2.0, 1.0};
  double ra[3] = {1.0, 0.0, 0.0};
  double a0 = 1.0 + K / Q + K * K;
  pb[0] = (Vh + Vb * K / Q + K * K) / a0;
  pb[1] = 2.0 * (K * K - Vh) / a0;
  pb[2] = (Vh - Vb * K / Q + K * K) / a0;
  pa[1] = 2.0 * (K * K - 1.0) / a0;
  pa[2] = (1.0 - K / Q + K * K) / a0;

  f0 = 38.13547087602444;
  Q = 0.5003270373238773;
  K = std::tan(M_PI * f0 / rate);
  ra[1] = 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K);
  ra[2] = (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K);

  b_[0] = pb[0] * rb[0];
  b_[1] = pb[0] * rb[1] + pb[1] * rb[0];
  b_[2] = pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0];
  b_[3] = pb[1] * rb[2] + pb[2] * rb[1];
  b_[4] = pb[2] * rb[2];
  a_[0] = pa[0] * ra[0];
  a_[1] = pa[0] * ra[1] + pa[1] * ra[0];
  a_[2] = pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0];
  a_[3] = pa[1] * ra[2] + pa[2] * ra[1];
  a_[4] = pa[2] * ra[2];

  v_.assign(channels, {});
  weight_.resize(channels);
  for (std::uint32_t c = 0; c < channels; ++c) {
    Role role = default_role(channels, c);
    weight_[c] = role == Role::Unused ? 0.0 : (role == Role::Surround ? 1.41 : 1.0);
  }
  ring_.assign(ring_frames_ * channels, 0.0);
  segment_energy_.assign(ring_frames_ / samples_in_100ms_ * channels, 0.0);
  // Built with the first meter, not in the middle of its first measurement.
  histogram_table();
}

void LoudnessMeter::filter(const float* src, std::size_t frames) {
  double* out = ring_.data() + ring_index_;
  for (std::uint32_t c = 0; c < channels_; ++c) {
    if (weight_[c] == 0.0) continue;
    filter_channel(src + c, frames, channels_, a_, b_, v_[c], out + c);
  }
}

void LoudnessMeter::add_frames(std::span<const float> interleaved) {
  std::size_t frames = interleaved.size() / channels_;
  const float* src = interleaved.data();
  while (frames > 0) {
    std::size_t take = std::min(frames, needed_frames_);
    filter(src, take);
    src += take * channels_;
    frames -= take;
    advance(take);
  }
}

void LoudnessMeter::advance(std::size_t frames) {
  ring_index_ += frames * channels_;
  needed_frames_ -= frames;
  if (needed_frames_ > 0) return;
  enter_block();
  needed_frames_ = samples_in_100ms_;
  if (ring_index_ == ring_frames_ * channels_) ring_index_ = 0;
}

LoudnessMeter::MonoRun LoudnessMeter::begin_mono() const {
  const auto& v = v_[0];
  return {a_[1], a_[2], a_[3], a_[4], b_[0], b_[1], b_[2], b_[3], b_[4],
          v[1], v[2], v[3], v[4], const_cast<double*>(ring_.data() + ring_index_)};
}

void LoudnessMeter::end_mono(const MonoRun& run, std::size_t frames) {
  v_[0] = {0.0, flushed(run.v1), flushed(run.v2), flushed(run.v3), flushed(run.v4)};
  advance(frames);
}

double LoudnessMeter::exact_block_energy() const {
  // The library's sum: for each channel, the ring from its start up to the
  // index, then the older part at its end.
  const std::size_t block = samples_in_100ms_ * 4;
  const double* data = ring_.data();
  double sum = 0.0;
  for (std::uint32_t c = 0; c < channels_; ++c) {
    if (weight_[c] == 0.0) continue;
    double channel_sum = 0.0;
    if (ring_index_ < block * channels_) {
      for (std::size_t i = 0; i < ring_index_ / channels_; ++i)
        channel_sum += data[i * channels_ + c] * data[i * channels_ + c];
      for (std::size_t i = ring_frames_ - (block - ring_index_ / channels_); i < ring_frames_; ++i)
        channel_sum += data[i * channels_ + c] * data[i * channels_ + c];
    } else {
      for (std::size_t i = ring_index_ / channels_ - block; i < ring_index_ / channels_; ++i)
        channel_sum += data[i * channels_ + c] * data[i * channels_ + c];
    }
    if (weight_[c] != 1.0) channel_sum *= weight_[c];
    sum += channel_sum;
  }
  return sum / static_cast<double>(block);
}

void LoudnessMeter::enter_block() {
  const std::size_t segments = ring_frames_ / samples_in_100ms_;
  const std::size_t end_segment = ring_index_ / channels_ / samples_in_100ms_;  // one past the newest
  // The first block brings four new segments, every later one a single one.
  const std::size_t fresh = blocks_seen_ == 0 ? 4 : 1;
  ++blocks_seen_;
  for (std::size_t k = 0; k < fresh; ++k) {
    std::size_t s = (end_segment + segments - 1 - k) % segments;
    for (std::uint32_t c = 0; c < channels_; ++c) {
      if (weight_[c] == 0.0) continue;
      segment_energy_[s * channels_ + c] =
          squares(ring_.data() + s * samples_in_100ms_ * channels_ + c, samples_in_100ms_, channels_);
    }
  }
  double approx = 0.0;
  for (std::uint32_t c = 0; c < channels_; ++c) {
    if (weight_[c] == 0.0) continue;
    double channel_sum = 0.0;
    for (std::size_t k = 0; k < 4; ++k)
      channel_sum += segment_energy_[((end_segment + segments - 1 - k) % segments) * channels_ + c];
    approx += channel_sum * weight_[c];
  }
  approx /= static_cast<double>(samples_in_100ms_ * 4);

  // The bin follows from the fast sum unless an edge lies within its error.
  const Histogram& h = histogram_table();
  auto near_edge = [&](double energy) {
    if (energy < h.boundaries[0]) return energy * (1.0 + kEnergyTolerance) >= h.boundaries[0];
    std::size_t bin = h.index(energy);
    if (energy * (1.0 - kEnergyTolerance) < h.boundaries[bin]) return true;
    return bin + 1 < kBins && energy * (1.0 + kEnergyTolerance) >= h.boundaries[bin + 1];
  };
  double energy = approx;
  if (always_exact.load(std::memory_order_relaxed) || near_edge(approx) || !std::isfinite(approx))
    energy = exact_block_energy();
  if (energy >= h.boundaries[0]) {
    std::size_t bin = h.index(energy);
    ++histogram_[bin];
    used_bins_.set(bin);
    ++blocks_;
  }
}

double LoudnessMeter::loudness_global() {
  if (loudness_blocks_ == blocks_) return loudness_;
  const Histogram& h = histogram_table();
  // Empty bins add exactly nothing to the library's sums, so only used ones
  // are visited, in the same ascending order.
  double relative_threshold = 0.0;
  std::uint64_t counted = 0;
  for (std::size_t j = used_bins_._Find_first(); j < kBins; j = used_bins_._Find_next(j)) {
    relative_threshold += static_cast<double>(histogram_[j]) * h.energies[j];
    counted += histogram_[j];
  }
  double result = -std::numeric_limits<double>::infinity();
  if (counted != 0) {
    relative_threshold /= static_cast<double>(counted);
    relative_threshold *= kRelativeGateFactor;
    std::size_t start = 0;
    if (relative_threshold >= h.boundaries[0]) {
      start = h.index(relative_threshold);
      if (relative_threshold > h.energies[start]) ++start;
    }
    double gated = 0.0;
    std::uint64_t above = 0;
    for (std::size_t j = start == 0 ? used_bins_._Find_first() : used_bins_._Find_next(start - 1); j < kBins;
         j = used_bins_._Find_next(j)) {
      gated += static_cast<double>(histogram_[j]) * h.energies[j];
      above += histogram_[j];
    }
    if (above != 0) {
      gated /= static_cast<double>(above);
      result = 10 * (std::log(gated) / std::log(10.0)) - 0.691;
    }
  }
  loudness_ = result;
  loudness_blocks_ = blocks_;
  return result;
}

}  // namespace quorvel::audio
