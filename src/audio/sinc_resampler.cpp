#include "audio/sinc_resampler.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <numeric>
#include <optional>

namespace quorvel::audio {

ResamplingStrategy resampling_strategy(double ratio) {
  if (ratio >= 2.0)
    return {512, SincInterpolation::Cubic, "High-quality upsampling",
            "High-quality upsampling (sinc_len=512, Cubic interpolation)"};
  if (ratio >= 1.5)
    return {384, SincInterpolation::Cubic, "Moderate upsampling",
            "Moderate upsampling (sinc_len=384, Cubic)"};
  if (ratio > 1.0)
    return {256, SincInterpolation::Linear, "Small upsampling",
            "Small upsampling (sinc_len=256, Linear)"};
  if (ratio > 0.5)
    return {384, SincInterpolation::Linear, "Moderate downsampling",
            "Moderate downsampling (sinc_len=384, Linear)"};
  return {512, SincInterpolation::Cubic, "Anti-aliased downsampling",
          "Anti-aliased downsampling (sinc_len=512, Cubic)"};
}

SincResamplerParams sinc_params_for(std::uint32_t from_rate, std::uint32_t to_rate,
                                    std::size_t chunk_size) {
  double ratio = from_rate == 0 ? 0.0 : static_cast<double>(to_rate) / from_rate;
  ResamplingStrategy strategy = resampling_strategy(ratio);
  SincResamplerParams params;
  params.from_rate = from_rate;
  params.to_rate = to_rate;
  params.chunk_size = chunk_size;
  params.sinc_len = strategy.sinc_len;
  params.oversampling_factor = strategy.sinc_len;
  params.f_cutoff = 0.95;
  params.interpolation = strategy.interpolation;
  return params;
}

namespace {

// ---- dot products: the whole cost of resampling sits here ----
//
// One filter against up to kMaxWindows input windows at once: outputs that
// share a phase share the filter, so its coefficients are loaded once for all
// of them. The loops over windows are unrolled so the accumulators stay in
// registers.

constexpr std::size_t kMaxWindows = 4;

using DotsFn = void (*)(const float* filter, const float* const* windows, std::size_t n, float* out);

template <std::size_t K>
void dots_generic(const float* filter, const float* const* windows, std::size_t n, float* out) {
  for (std::size_t k = 0; k < K; ++k) {
    const float* x = windows[k];
    std::array<float, 8> acc{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      for (std::size_t a = 0; a < 8; ++a) acc[a] += filter[i + a] * x[i + a];
    float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (; i < n; ++i) sum += filter[i] * x[i];
    out[k] = sum;
  }
}

template <std::size_t K>
__attribute__((target("avx2,fma"))) void dots_avx2(const float* filter, const float* const* windows,
                                                   std::size_t n, float* out) {
  __m256 acc[K][2];
  #pragma GCC unroll 4
  for (std::size_t k = 0; k < K; ++k) acc[k][0] = acc[k][1] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 c0 = _mm256_loadu_ps(filter + i);
    __m256 c1 = _mm256_loadu_ps(filter + i + 8);
    #pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      acc[k][0] = _mm256_fmadd_ps(c0, _mm256_loadu_ps(windows[k] + i), acc[k][0]);
      acc[k][1] = _mm256_fmadd_ps(c1, _mm256_loadu_ps(windows[k] + i + 8), acc[k][1]);
    }
  }
  #pragma GCC unroll 4
  for (std::size_t k = 0; k < K; ++k) {
    __m256 s = _mm256_add_ps(acc[k][0], acc[k][1]);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    float sum = _mm_cvtss_f32(h);
    for (std::size_t t = i; t < n; ++t) sum += filter[t] * windows[k][t];
    out[k] = sum;
  }
}

// GCC 12's AVX-512 headers start some helpers from an "undefined" register,
// which -Wuninitialized reports at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <std::size_t K>
__attribute__((target("avx512f"))) void dots_avx512(const float* filter, const float* const* windows,
                                                    std::size_t n, float* out) {
  // Fewer windows get more accumulators each, to keep the FMA pipes busy.
  constexpr std::size_t kUnroll = K >= 4 ? 1 : (K == 1 ? 4 : 2);
  __m512 acc[K][kUnroll];
  #pragma GCC unroll 4
  for (std::size_t k = 0; k < K; ++k)
    #pragma GCC unroll 4
    for (std::size_t u = 0; u < kUnroll; ++u) acc[k][u] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 * kUnroll <= n; i += 16 * kUnroll) {
    #pragma GCC unroll 4
    for (std::size_t u = 0; u < kUnroll; ++u) {
      __m512 c = _mm512_loadu_ps(filter + i + 16 * u);
      #pragma GCC unroll 4
      for (std::size_t k = 0; k < K; ++k)
        acc[k][u] = _mm512_fmadd_ps(c, _mm512_loadu_ps(windows[k] + i + 16 * u), acc[k][u]);
    }
  }
  for (; i + 16 <= n; i += 16) {
    __m512 c = _mm512_loadu_ps(filter + i);
    #pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k)
      acc[k][0] = _mm512_fmadd_ps(c, _mm512_loadu_ps(windows[k] + i), acc[k][0]);
  }
  #pragma GCC unroll 4
  for (std::size_t k = 0; k < K; ++k) {
    __m512 s = acc[k][0];
    #pragma GCC unroll 4
    for (std::size_t u = 1; u < kUnroll; ++u) s = _mm512_add_ps(s, acc[k][u]);
    // Fold halves, then quarters.
    s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, 0x4E));
    s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, 0xB1));
    __m128 h = _mm512_castps512_ps128(s);
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    float sum = _mm_cvtss_f32(h);
    for (std::size_t t = i; t < n; ++t) sum += filter[t] * windows[k][t];
    out[k] = sum;
  }
}
#pragma GCC diagnostic pop

// dots[k - 1] takes k windows.
using DotsTable = std::array<DotsFn, kMaxWindows>;

bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

std::atomic<detail::ResamplerKernel> chosen_kernel{detail::ResamplerKernel::Best};

DotsTable pick_dots() {
  detail::ResamplerKernel kernel = chosen_kernel.load();
  if (kernel == detail::ResamplerKernel::Best)
    kernel = has_avx512() ? detail::ResamplerKernel::Avx512
                          : (has_avx2() ? detail::ResamplerKernel::Avx2 : detail::ResamplerKernel::Generic);
  if (kernel == detail::ResamplerKernel::Avx512 && has_avx512())
    return {dots_avx512<1>, dots_avx512<2>, dots_avx512<3>, dots_avx512<4>};
  if (kernel == detail::ResamplerKernel::Avx2 && has_avx2())
    return {dots_avx2<1>, dots_avx2<2>, dots_avx2<3>, dots_avx2<4>};
  return {dots_generic<1>, dots_generic<2>, dots_generic<3>, dots_generic<4>};
}

// ---- the filter ----

// Floats on 64-byte boundaries, so that every filter row starts a cache line.
struct AlignedFloats {
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, Free> data;
  std::size_t size = 0;

  static AlignedFloats zeros(std::size_t n) {
    AlignedFloats out;
    std::size_t bytes = ((n * sizeof(float) + 63) / 64) * 64;
    out.data.reset(static_cast<float*>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes)));
    if (out.data) std::memset(out.data.get(), 0, bytes);
    out.size = n;
    return out;
  }
};

// The windowed sinc: a low-pass at `fc` cycles per input sample, under a
// squared Blackman-Harris window spanning `half` samples on either side.
// row() evaluates it at t0, t0 - 1, t0 - 2, ...: the sines and cosines of
// evenly spaced angles come from rotations, not from one call each.
class Kernel {
 public:
  Kernel(double fc, double half) : fc_(fc), half_(half) {}

  template <class Store>
  void row(double t0, std::size_t count, Store&& store) const {
    constexpr double pi = std::numbers::pi;
    // sin(pi * 2fc * t) and cos(2pi * (t + half) / (2 half)), stepping t by -1.
    Rotation sinc_angle(pi * 2.0 * fc_ * t0, -pi * 2.0 * fc_);
    Rotation window_angle(pi * (t0 + half_) / half_, -pi / half_);
    for (std::size_t i = 0; i < count; ++i) {
      double t = t0 - static_cast<double>(i);
      double value = 0.0;
      if (std::abs(t) < half_) {
        double x = 2.0 * fc_ * t;
        double sinc = x == 0.0 ? 1.0 : sinc_angle.sin / (pi * x);
        double c1 = window_angle.cos;
        double c2 = 2.0 * c1 * c1 - 1.0;
        double c3 = c1 * (4.0 * c1 * c1 - 3.0);
        double w = 0.35875 - 0.48829 * c1 + 0.14128 * c2 - 0.01168 * c3;
        value = 2.0 * fc_ * sinc * w * w;
      }
      store(i, value);
      sinc_angle.step();
      window_angle.step();
    }
  }

 private:
  struct Rotation {
    Rotation(double start, double delta)
        : sin(std::sin(start)), cos(std::cos(start)), step_sin(std::sin(delta)), step_cos(std::cos(delta)) {}
    void step() {
      double s = sin * step_cos + cos * step_sin;
      cos = cos * step_cos - sin * step_sin;
      sin = s;
    }
    double sin, cos, step_sin, step_cos;
  };

  double fc_;
  double half_;
};

// Weights of the tables around a fractional table position: rows k + first
// .. k + first + count - 1.
struct RowWeights {
  int first;
  int count;
  std::array<double, 4> w;
};

RowWeights row_weights(SincInterpolation interpolation, double f) {
  if (interpolation == SincInterpolation::Linear) return {0, 2, {1.0 - f, f, 0.0, 0.0}};
  // Four-point Lagrange polynomial through rows k-1, k, k+1, k+2.
  return {-1,
          4,
          {-f * (f - 1.0) * (f - 2.0) / 6.0, (f + 1.0) * (f - 1.0) * (f - 2.0) / 2.0,
           -(f + 1.0) * f * (f - 2.0) / 2.0, (f + 1.0) * f * (f - 1.0) / 6.0}};
}

// Filters precomputed per output phase when there are at most this many
// phases and they take at most this many floats.
constexpr std::int64_t kMaxPhases = 4096;
constexpr std::size_t kMaxPhaseFloats = std::size_t{2} << 20;

std::size_t round_up16(std::size_t n) { return (n + 15) / 16 * 16; }

}  // namespace

namespace detail {

bool resampler_kernel_available(ResamplerKernel kernel) {
  switch (kernel) {
    case ResamplerKernel::Avx512: return has_avx512();
    case ResamplerKernel::Avx2: return has_avx2();
    default: return true;
  }
}

void set_resampler_kernel(ResamplerKernel kernel) { chosen_kernel.store(kernel); }

}  // namespace detail

struct SincResampler::State {
  SincResamplerParams params;
  double ratio = 1.0;
  std::int64_t phases = 1;     // L: to_rate / gcd
  std::int64_t step_whole = 0;  // from_rate / gcd = step_whole * L + step_frac
  std::int64_t step_frac = 0;
  std::int64_t half = 0;
  std::size_t taps = 0;
  std::size_t stride = 0;
  std::int64_t oversampling = 1;
  bool per_phase = false;
  // per_phase: one filter per phase, in the order consecutive outputs read
  // them (slot s holds phase s * step_frac mod phases), so a run walks the
  // table front to back. Otherwise the oversampled tables, rows k = -1 ..
  // oversampling + 1 at row index k + 1.
  AlignedFloats filters;
  DotsTable dots{};

  // Samples of absolute input indices [buf_start, buf_start + buf.size()).
  std::vector<float> buf;
  std::int64_t buf_start = 0;
  std::int64_t n = 0;  // input index at or before the next output
  std::int64_t q = 0;  // its phase: the output lies at n + q / phases
  std::int64_t slot = 0;  // where that phase's filter is, when per phase
  bool ended = false;
  // Per output of the current run: offset of its first tap in buf, and its
  // phase (its filter's slot, when per phase).
  std::vector<std::pair<std::int64_t, std::int64_t>> run;

  const float* row(std::int64_t k) const { return filters.data.get() + (k + 1) * stride; }

  float interpolated_output(const float* x, std::int64_t phase) const {
    std::int64_t scaled = phase * oversampling;
    std::int64_t k = scaled / phases;
    RowWeights rw = row_weights(params.interpolation,
                                static_cast<double>(scaled % phases) / static_cast<double>(phases));
    double y = 0.0;
    for (int r = 0; r < rw.count; ++r) {
      float d = 0.0f;
      dots[0](row(k + rw.first + r), &x, taps, &d);
      y += rw.w[r] * d;
    }
    return static_cast<float>(y);
  }

  // Produces every output whose last tap lies within the buffer.
  void drain(std::vector<float>& out) {
    std::int64_t last = buf_start + static_cast<std::int64_t>(buf.size()) - 1;
    // Locals, so the position stays in registers while the run is listed.
    std::int64_t at = n, phase = q, filter_slot = slot;
    std::size_t count = at + half <= last ? static_cast<std::size_t>(
                                                ((last - half - at) * phases + phases - 1 - phase) /
                                                    (step_whole * phases + step_frac) +
                                                1)
                                          : 0;
    run.resize(count);
    auto* entry = run.data();
    for (std::size_t j = 0; j < count; ++j) {
      entry[j] = {at - half + 1 - buf_start, per_phase ? filter_slot : phase};
      at += step_whole;
      phase += step_frac;
      if (phase >= phases) {
        phase -= phases;
        ++at;
      }
      if (++filter_slot == phases) filter_slot = 0;
    }
    n = at;
    q = phase;
    slot = filter_slot;
    std::size_t first = out.size();
    out.resize(first + count);
    float* dst = out.data() + first;
    const float* base = buf.data();
    if (!per_phase) {
      for (std::size_t j = 0; j < count; ++j) dst[j] = interpolated_output(base + run[j].first, run[j].second);
      return;
    }
    // Outputs j, j + phases, j + 2 * phases, ... share one filter.
    std::size_t period = static_cast<std::size_t>(phases);
    for (std::size_t j = 0; j < std::min(period, count); ++j) {
      const float* filter = filters.data.get() + run[j].second * static_cast<std::int64_t>(stride);
      for (std::size_t t = j; t < count; t += period * kMaxWindows) {
        std::array<const float*, kMaxWindows> windows{};
        std::array<float, kMaxWindows> results{};
        std::size_t k = 0;
        for (std::size_t u = t; k < kMaxWindows && u < count; u += period) windows[k++] = base + run[u].first;
        dots[k - 1](filter, windows.data(), taps, results.data());
        for (std::size_t i = 0; i < k; ++i) dst[t + i * period] = results[i];
      }
    }
  }

  // Drops the samples no later output needs, then appends the chunk.
  void append(std::span<const float> chunk, std::size_t trailing_zeros) {
    std::int64_t keep_from = n - half + 1;
    if (keep_from > buf_start) {
      std::size_t drop = std::min(buf.size(), static_cast<std::size_t>(keep_from - buf_start));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(drop));
      buf_start += static_cast<std::int64_t>(drop);
    }
    buf.insert(buf.end(), chunk.begin(), chunk.end());
    buf.resize(buf.size() + trailing_zeros, 0.0f);
  }
};

SincResampler::SincResampler(std::unique_ptr<State> state) : state_(std::move(state)) {}
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;
SincResampler::~SincResampler() = default;

Result<SincResampler> SincResampler::create(const SincResamplerParams& p) {
  if (p.from_rate == 0 || p.to_rate == 0)
    return Errf("sample rates must be above zero (got {} Hz to {} Hz)", p.from_rate, p.to_rate);
  if (p.chunk_size == 0) return Err("the input chunk must hold at least one frame");
  if (p.sinc_len < 2 || p.sinc_len % 2 != 0)
    return Errf("the sinc length must be an even number of at least 2 (got {})", p.sinc_len);
  if (p.oversampling_factor == 0) return Err("the oversampling factor must be at least 1");
  if (!(p.f_cutoff > 0.0 && p.f_cutoff <= 1.0))
    return Errf("the cut-off must lie above 0 and at most 1 (got {})", p.f_cutoff);

  auto s = std::make_unique<State>();
  s->params = p;
  s->ratio = static_cast<double>(p.to_rate) / p.from_rate;
  std::int64_t g = std::gcd(std::int64_t{p.from_rate}, std::int64_t{p.to_rate});
  s->phases = p.to_rate / g;
  std::int64_t step = p.from_rate / g;
  s->step_whole = step / s->phases;
  s->step_frac = step % s->phases;
  s->taps = p.sinc_len;
  s->half = static_cast<std::int64_t>(p.sinc_len / 2);
  s->stride = round_up16(p.sinc_len);
  s->oversampling = static_cast<std::int64_t>(p.oversampling_factor);
  s->dots = pick_dots();

  Kernel kernel(0.5 * p.f_cutoff * std::min(1.0, s->ratio), static_cast<double>(s->half));
  std::int64_t rows = s->oversampling + 3;
  // Table k holds the kernel for outputs k / oversampling past an input
  // sample; tap i reads input n - half + 1 + i.
  auto table_row = [&](std::int64_t k, auto&& store) {
    double offset = static_cast<double>(k) / static_cast<double>(s->oversampling) +
                    static_cast<double>(s->half - 1);
    kernel.row(offset, s->taps, store);
  };

  s->per_phase = s->phases <= kMaxPhases &&
                 static_cast<std::size_t>(s->phases) * s->stride <= kMaxPhaseFloats;
  if (s->per_phase) {
    s->filters = AlignedFloats::zeros(static_cast<std::size_t>(s->phases) * s->stride);
    if (!s->filters.data) return Err("out of memory for the resampler's filters");
    // Only the tables some phase needs are computed.
    std::vector<std::optional<std::vector<double>>> cache(static_cast<std::size_t>(rows));
    auto table = [&](std::int64_t k) -> const std::vector<double>& {
      auto& slot = cache[static_cast<std::size_t>(k + 1)];
      if (!slot) {
        slot.emplace(s->taps);
        table_row(k, [&](std::size_t i, double v) { (*slot)[i] = v; });
      }
      return *slot;
    };
    for (std::int64_t slot = 0; slot < s->phases; ++slot) {
      std::int64_t phase = slot * s->step_frac % s->phases;
      std::int64_t scaled = phase * s->oversampling;
      std::int64_t k = scaled / s->phases;
      RowWeights rw = row_weights(p.interpolation, static_cast<double>(scaled % s->phases) /
                                                       static_cast<double>(s->phases));
      float* dst = s->filters.data.get() + slot * s->stride;
      std::vector<double> acc(s->taps, 0.0);
      for (int r = 0; r < rw.count; ++r) {
        if (rw.w[r] == 0.0) continue;
        const auto& src = table(k + rw.first + r);
        for (std::size_t i = 0; i < s->taps; ++i) acc[i] += rw.w[r] * src[i];
      }
      for (std::size_t i = 0; i < s->taps; ++i) dst[i] = static_cast<float>(acc[i]);
    }
  } else {
    s->filters = AlignedFloats::zeros(static_cast<std::size_t>(rows) * s->stride);
    if (!s->filters.data) return Err("out of memory for the resampler's filters");
    for (std::int64_t k = -1; k <= s->oversampling + 1; ++k) {
      float* dst = s->filters.data.get() + (k + 1) * s->stride;
      table_row(k, [&](std::size_t i, double v) { dst[i] = static_cast<float>(v); });
    }
  }

  // The stream starts in silence: half a filter of zeros before input 0.
  s->buf.reserve(p.chunk_size + p.sinc_len + 1);
  s->buf.assign(static_cast<std::size_t>(s->half - 1), 0.0f);
  s->buf_start = -(s->half - 1);
  return SincResampler(std::move(s));
}

double SincResampler::ratio() const { return state_->ratio; }
std::size_t SincResampler::chunk_size() const { return state_->params.chunk_size; }

Status SincResampler::process(std::span<const float> chunk, std::vector<float>& out) {
  State& s = *state_;
  if (s.ended) return Err("the resampler's stream has already ended");
  if (chunk.size() != s.params.chunk_size)
    return Errf("expected a chunk of {} frames, got {}", s.params.chunk_size, chunk.size());
  s.append(chunk, 0);
  s.drain(out);
  return Ok();
}

Status SincResampler::process_last(std::span<const float> chunk, std::vector<float>& out) {
  State& s = *state_;
  if (s.ended) return Err("the resampler's stream has already ended");
  if (chunk.size() != s.params.chunk_size)
    return Errf("expected a chunk of {} frames, got {}", s.params.chunk_size, chunk.size());
  // Silence after the end lets every output up to the last input sample
  // (n <= end - 1) see its full filter, and none past it.
  s.append(chunk, static_cast<std::size_t>(s.half));
  s.drain(out);
  s.ended = true;
  return Ok();
}

}  // namespace quorvel::audio
