// Cost of the capture stages per second of audio, as "x real time" on one
// core: the microphone chain beside the same chain on libebur128's meter, and
// the resampler beside the floor of its fixed filter and beside soxr and
// libsamplerate resampling the same signal, with the quality each of them
// reaches on pure tones. The resampler's filter length is fixed (256 taps
// from 44.1 kHz, 384 from 16 kHz), so its target is the floor of that filter,
// the multiply-adds it needs and nothing else; soxr picks a far shorter one
// for the same ratio, and is shown for reference.
#include <immintrin.h>
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../tests/audio/library_normalizer.h"
#include "../bench_support.h"
#include "audio/audio_processing.h"
#include "audio/sinc_resampler.h"
#include "test_signal.h"

namespace {

using namespace quorvel::audio;

constexpr std::size_t kChunk = 512;  // frames per persistent resampler run in capture
constexpr std::size_t kCallbackFrames = 480;  // 10 ms at 48 kHz

void report_real_time(benchmark::State& state, double audio_seconds_per_iteration) {
  state.counters["x_real_time"] =
      benchmark::Counter(audio_seconds_per_iteration * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// ---- the microphone chain ----

// Stereo down-mix, 80 Hz high-pass and loudness normaliser on 10 ms callbacks,
// as capture runs them.
struct OurChain {
  HighPassFilter filter{80.0f, 48000};
  LoudnessNormalizer normalizer = std::move(*LoudnessNormalizer::create(1, 48000));
  std::vector<float> process(std::span<const float> stereo) {
    return normalizer.process(downmix_to_mono(stereo, 2), filter);
  }
};

struct LibraryChain {
  HighPassFilter filter{80.0f, 48000};
  reference::LibraryNormalizer normalizer{1, 48000};
  std::vector<float> process(std::span<const float> stereo) {
    return normalizer.process(filter.process(downmix_to_mono(stereo, 2)));
  }
};

// A fresh chain every 10 s of audio keeps the meter's history at the length
// of a short recording.
template <class Chain>
void run_mic_chain(benchmark::State& state) {
  const std::vector<float> second = test_signal(48000, 2);
  for (auto _ : state) {
    Chain chain;
    for (int s = 0; s < 10; ++s) {
      for (std::size_t i = 0; i < second.size(); i += kCallbackFrames * 2) {
        std::vector<float> out = chain.process(std::span(second).subspan(i, kCallbackFrames * 2));
        benchmark::DoNotOptimize(out.data());
      }
    }
  }
  report_real_time(state, 10.0);
}

void BM_MicChain48k(benchmark::State& state) { run_mic_chain<OurChain>(state); }
void BM_MicChain48kLibraryMeter(benchmark::State& state) { run_mic_chain<LibraryChain>(state); }

// 60 s of the check signal at changing levels with silent seconds, through
// both chains: whether every output sample is the same.
bool chain_matches_library() {
  const std::vector<float> second = test_signal(48000, 2);
  const float levels[] = {1.0f, 0.05f, 0.0f, 4.0f, 0.3f, 0.0f, 0.001f, 1.5f, 0.0f, 0.6f};
  OurChain ours;
  LibraryChain library;
  std::vector<float> callback(kCallbackFrames * 2);
  for (int s = 0; s < 60; ++s) {
    float level = levels[s % std::size(levels)];
    for (std::size_t i = 0; i < second.size(); i += callback.size()) {
      for (std::size_t k = 0; k < callback.size(); ++k) callback[k] = second[i + k] * level;
      if (ours.process(callback) != library.process(callback)) return false;
    }
  }
  return true;
}

// ---- resampling ----

// A resampler run the way capture runs ours: a stream fed kChunk frames at a
// time.
struct Ours {
  static constexpr const char* kName = "ours";
  Ours(std::uint32_t from, std::uint32_t to) : rs(std::move(*SincResampler::create(sinc_params_for(from, to, kChunk)))) {}
  void run(const float* in, std::vector<float>& out) {
    quorvel::bench::check(rs.process(std::span(in, kChunk), out).has_value(), "resampling a chunk");
  }
  static std::vector<float> whole(const std::vector<float>& in, std::uint32_t from, std::uint32_t to) {
    return resample_audio(in, from, to);
  }
  SincResampler rs;
};

// The floor under the fixed filter: the multiply-adds it needs and nothing
// else. Per output sample one dot product of the filter's taps with the input
// they cover, the filter of the output's phase taken from a table made once
// (random coefficients: the time does not depend on them). Outputs one period
// of phases apart share a filter, so four of them are taken together, each
// filter load serving four windows and eight sums kept in registers, with
// AVX2 and FMA (a plain loop without them). The chunk's input is held in one
// buffer and no history is kept between chunks, so the outputs are not a
// resampled signal; only their cost counts.
struct FilterFloor {
  FilterFloor(std::uint32_t from, std::uint32_t to) {
    const SincResamplerParams params = sinc_params_for(from, to, kChunk);
    taps = params.sinc_len;
    const std::uint32_t g = std::gcd(from, to);
    phases = to / g;
    step_whole = from / g / phases;
    step_frac = from / g % phases;
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coefficient(-0.01f, 0.01f);
    filters.resize(phases * taps);
    for (float& c : filters) c = coefficient(random);
    input.assign(kChunk + taps, 0.0f);
  }
  void run(const float* in, std::vector<float>& out) {
    std::copy(in, in + kChunk, input.begin() + static_cast<std::ptrdiff_t>(taps));
    // The outputs whose taps all lie in the buffer, as a stream makes them:
    // kChunk * to / from of them per chunk.
    // Kept as a whole sample and a phase, so no output costs a division.
    starts.clear();
    for (; at <= kChunk; at += step_whole) {
      starts.push_back({at, phase});
      phase += step_frac;
      if (phase >= phases) {
        phase -= phases;
        ++at;
      }
    }
    at -= kChunk;
    const std::size_t first = out.size();
    out.resize(first + starts.size());
    float* dst = out.data() + first;
    for (std::size_t j = 0; j < starts.size(); ++j) {
      if (j / phases % 4 != 0) continue;  // taken with the group before
      const float* filter = filters.data() + starts[j].second * taps;
      const float* windows[4];
      std::size_t k = 0;
      for (std::size_t u = j; k < 4 && u < starts.size(); u += phases) windows[k++] = input.data() + starts[u].first;
      float sums[4];
      switch (k) {
        case 4: dots<4>(filter, windows, sums); break;
        case 3: dots<3>(filter, windows, sums); break;
        case 2: dots<2>(filter, windows, sums); break;
        default: dots<1>(filter, windows, sums); break;
      }
      for (std::size_t i = 0; i < k; ++i) dst[j + i * phases] = sums[i];
    }
  }
  template <std::size_t K>
  void dots(const float* filter, const float* const* x, float* sums) const {
    if (has_avx2) return dots_avx2<K>(filter, x, taps, sums);
    for (std::size_t k = 0; k < K; ++k) {
      sums[k] = 0.0f;
      for (std::size_t i = 0; i < taps; ++i) sums[k] += filter[i] * x[k][i];
    }
  }
  template <std::size_t K>
  __attribute__((target("avx2,fma"))) static void dots_avx2(const float* filter, const float* const* x, std::size_t n,
                                                            float* sums) {
    __m256 a[K][2];
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) a[k][0] = a[k][1] = _mm256_setzero_ps();
    for (std::size_t i = 0; i < n; i += 16) {
      const __m256 c0 = _mm256_loadu_ps(filter + i), c1 = _mm256_loadu_ps(filter + i + 8);
#pragma GCC unroll 4
      for (std::size_t k = 0; k < K; ++k) {
        a[k][0] = _mm256_fmadd_ps(c0, _mm256_loadu_ps(x[k] + i), a[k][0]);
        a[k][1] = _mm256_fmadd_ps(c1, _mm256_loadu_ps(x[k] + i + 8), a[k][1]);
      }
    }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < K; ++k) {
      const __m256 s = _mm256_add_ps(a[k][0], a[k][1]);
      __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
      h = _mm_add_ps(h, _mm_movehl_ps(h, h));
      h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
      sums[k] = _mm_cvtss_f32(h);
    }
  }
  std::size_t taps = 0;
  std::size_t phases = 1;
  std::size_t step_whole = 0, step_frac = 0;  // the input step per output, in whole samples and phases
  std::size_t at = 0, phase = 0;              // the next output's first tap in the buffer, and its phase
  std::vector<float> filters;
  std::vector<float> input;
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // first tap, phase
  bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
};

template <unsigned long kRecipe>
struct Soxr {
  Soxr(std::uint32_t from, std::uint32_t to) {
    soxr_quality_spec_t quality = soxr_quality_spec(kRecipe, 0);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr = soxr_create(from, to, 1, &error, &io, &quality, &runtime);
    buffer.resize(kChunk * 8);
  }
  ~Soxr() { soxr_delete(soxr); }
  Soxr(const Soxr&) = delete;
  Soxr& operator=(const Soxr&) = delete;
  void run(const float* in, std::vector<float>& out) {
    std::size_t used = 0, made = 0;
    soxr_process(soxr, in, kChunk, &used, buffer.data(), buffer.size(), &made);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(made));
  }
  static std::vector<float> whole(const std::vector<float>& in, std::uint32_t from, std::uint32_t to) {
    std::vector<float> out(in.size() * to / from + 16);
    soxr_quality_spec_t quality = soxr_quality_spec(kRecipe, 0);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    std::size_t made = 0;
    soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &made, &io, &quality, nullptr);
    out.resize(made);
    return out;
  }
  soxr_t soxr = nullptr;
  std::vector<float> buffer;
};

struct Libsamplerate {
  Libsamplerate(std::uint32_t from, std::uint32_t to) : ratio(static_cast<double>(to) / from) {
    int error = 0;
    src = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
    buffer.resize(kChunk * 8);
  }
  ~Libsamplerate() { src_delete(src); }
  Libsamplerate(const Libsamplerate&) = delete;
  Libsamplerate& operator=(const Libsamplerate&) = delete;
  void run(const float* in, std::vector<float>& out) {
    SRC_DATA data{};
    data.data_in = in;
    data.input_frames = kChunk;
    data.data_out = buffer.data();
    data.output_frames = static_cast<long>(buffer.size());
    data.src_ratio = ratio;
    src_process(src, &data);
    out.insert(out.end(), buffer.begin(), buffer.begin() + data.output_frames_gen);
  }
  static std::vector<float> whole(const std::vector<float>& in, std::uint32_t from, std::uint32_t to) {
    std::vector<float> out(in.size() * to / from + 16);
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = static_cast<double>(to) / from;
    src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
    out.resize(static_cast<std::size_t>(data.output_frames_gen));
    return out;
  }
  SRC_STATE* src = nullptr;
  double ratio;
  std::vector<float> buffer;
};

template <class Resampler>
void run_resampler(benchmark::State& state, std::uint32_t from) {
  const std::vector<float> second = test_signal(from, 1);
  Resampler resampler(from, 48000);
  std::vector<float> out;
  out.reserve(48000 * 2);
  std::size_t consumed = 0;
  for (auto _ : state) {
    out.clear();
    for (std::size_t i = 0; i + kChunk <= second.size(); i += kChunk) {
      resampler.run(second.data() + i, out);
      consumed += kChunk;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(consumed) / from, benchmark::Counter::kIsRate);
}

#define RESAMPLER_BENCHMARKS(suffix, from)                                                           \
  void BM_Resample##suffix##_Ours(benchmark::State& s) { run_resampler<Ours>(s, from); }             \
  void BM_Resample##suffix##_Floor(benchmark::State& s) { run_resampler<FilterFloor>(s, from); }     \
  void BM_Resample##suffix##_SoxrMQ(benchmark::State& s) { run_resampler<Soxr<SOXR_MQ>>(s, from); }  \
  void BM_Resample##suffix##_SoxrVHQ(benchmark::State& s) { run_resampler<Soxr<SOXR_VHQ>>(s, from); } \
  void BM_Resample##suffix##_Libsamplerate(benchmark::State& s) { run_resampler<Libsamplerate>(s, from); }
RESAMPLER_BENCHMARKS(44k1To48k, 44100)
RESAMPLER_BENCHMARKS(16kTo48k, 16000)

// Signal to noise and distortion of a resampled pure tone: the part of the
// output that a sine of the tone's frequency (any amplitude and phase, so
// delay and pass-band gain do not count) leaves unexplained, away from the
// ends where the filters see silence.
double tone_sinad_db(const std::vector<float>& out, double freq, double rate) {
  std::size_t edge = out.size() / 8;
  double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
  for (std::size_t i = edge; i + edge < out.size(); ++i) {
    double w = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    double s = std::sin(w), c = std::cos(w);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    ys += out[i] * s;
    yc += out[i] * c;
  }
  double det = ss * cc - sc * sc;
  double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (std::size_t i = edge; i + edge < out.size(); ++i) {
    double w = 2 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    double fit = a * std::sin(w) + b * std::cos(w);
    signal += fit * fit;
    noise += (out[i] - fit) * (out[i] - fit);
  }
  return 10 * std::log10(signal / noise);
}

struct Quality {
  double worst = 1e9, best = -1e9;
};

// Tones from 100 Hz to 80 % of the input's Nyquist frequency, 0.5 s each at
// half of full scale.
template <class Resampler>
Quality measure_quality(std::uint32_t from) {
  Quality q;
  for (double fraction : {0.0, 0.1, 0.3, 0.55, 0.8}) {
    double freq = fraction == 0.0 ? 100.0 : fraction * from / 2;
    std::vector<float> tone(from / 2);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(i) / from));
    double db = tone_sinad_db(Resampler::whole(tone, from, 48000), freq, 48000.0);
    q.worst = std::min(q.worst, db);
    q.best = std::max(q.best, db);
  }
  return q;
}

// The one-shot fallback on 10 ms callback buffers, for reference.
void BM_ResampleAudioOneShot44k1To48k(benchmark::State& state) {
  const std::vector<float> second = test_signal(44100, 1);
  for (auto _ : state) {
    for (std::size_t i = 0; i + 441 <= second.size(); i += 441) {
      std::vector<float> out = resample_audio(std::span(second).subspan(i, 441), 44100, 48000);
      benchmark::DoNotOptimize(out.data());
    }
  }
  report_real_time(state, 1.0);
}

BENCHMARK(BM_MicChain48k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MicChain48kLibraryMeter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48k_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48k_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48k_SoxrMQ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48k_SoxrVHQ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48k_Libsamplerate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample16kTo48k_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample16kTo48k_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample16kTo48k_SoxrMQ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample16kTo48k_SoxrVHQ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample16kTo48k_Libsamplerate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResampleAudioOneShot44k1To48k)->Unit(benchmark::kMillisecond);

// Keeps every run's "x real time" for the comparison printed at the end.
class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions, the mean stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      for (const auto& [key, counter] : run.counters) counters_[run.run_name.function_name][key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  double counter(const std::string& name, const std::string& key) const {
    auto it = counters_.find(name);
    if (it == counters_.end()) return 0.0;
    auto value = it->second.find(key);
    return value == it->second.end() ? 0.0 : value->second;
  }
  double speed(const std::string& name) const { return counter(name, "x_real_time"); }

 private:
  std::map<std::string, std::map<std::string, double>> counters_;
};

void print_resampling(const ComparingReporter& reporter, const char* title, const std::string& suffix,
                      std::uint32_t from) {
  struct Row {
    const char* label;
    std::string name;
    Quality quality;
  };
  const Row rows[] = {
      {"ours", "BM_Resample" + suffix + "_Ours", measure_quality<Ours>(from)},
      {"soxr medium quality", "BM_Resample" + suffix + "_SoxrMQ", measure_quality<Soxr<SOXR_MQ>>(from)},
      {"soxr very high quality", "BM_Resample" + suffix + "_SoxrVHQ", measure_quality<Soxr<SOXR_VHQ>>(from)},
      {"libsamplerate SINC_BEST", "BM_Resample" + suffix + "_Libsamplerate", measure_quality<Libsamplerate>(from)},
  };
  std::printf("\nresampling %s          x real time   tone SINAD, worst .. best\n", title);
  for (const Row& row : rows) {
    if (reporter.speed(row.name) == 0.0) continue;
    std::printf("  %-28s %9.0fx   %6.1f .. %6.1f dB\n", row.label, reporter.speed(row.name), row.quality.worst,
                row.quality.best);
  }
  const double ours = reporter.speed(rows[0].name), mq = reporter.speed(rows[1].name);
  const double floor = reporter.speed("BM_Resample" + suffix + "_Floor");
  if (ours > 0 && floor > 0)
    std::printf("  %-28s %9.0fx\n  ours takes %.2fx the time of its filter's floor  (target <= 1.2x) %s\n",
                "floor of the fixed filter", floor, floor / ours, floor / ours <= 1.2 ? "met" : "MISSED");
  if (ours > 0 && mq > 0)
    std::printf("  ours takes %.2fx the time of soxr medium quality, whose filter is shorter (no target)\n", mq / ours);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nx real time on one core (per second of input audio):\n");
  double chain = reporter.speed("BM_MicChain48k");
  if (chain > 0) {
    std::printf("  microphone chain at 48 kHz             %9.0fx  (target >= 2000x) %s\n", chain,
                chain >= 2000 ? "met" : "MISSED");
    std::printf("  the same on libebur128's meter         %9.0fx\n", reporter.speed("BM_MicChain48kLibraryMeter"));
    std::printf("  identical to the reference: %s\n", chain_matches_library() ? "yes" : "NO");
  }
  if (reporter.speed("BM_Resample44k1To48k_Ours") > 0) print_resampling(reporter, "44.1 -> 48 kHz", "44k1To48k", 44100);
  if (reporter.speed("BM_Resample16kTo48k_Ours") > 0) print_resampling(reporter, "16 -> 48 kHz  ", "16kTo48k", 16000);
  if (reporter.speed("BM_CaptureToMix48k") > 0) {
    std::printf("\ncapture processors and mixing pipeline, both sources, outputs drained:\n");
    const double mix = reporter.speed("BM_CaptureToMix48k");
    std::printf("  48 kHz microphone and system audio     %9.0fx  (target >= 1000x) %s\n", mix,
                mix >= 1000 ? "met" : "MISSED");
    std::printf("  44.1 kHz microphone (resampled)        %9.0fx\n", reporter.speed("BM_CaptureToMix44k1Mic"));
    std::printf("  mixing stage alone                     %9.0fx\n", reporter.speed("BM_PipelineMixing48k"));
    const double growth = reporter.counter("BM_CaptureToMixThreeHoursRss", "rss_growth_MB");
    std::printf("  RSS growth over three hours            %9.1f MB (target < 20 MB) %s\n", growth,
                growth < 20 ? "met" : "MISSED");
  }
  benchmark::Shutdown();
  return 0;
}
