// Cost of the capture stages per second of audio, as "x real time" on one
// core: the microphone chain beside the same chain on libebur128's meter, and
// the resampler beside soxr and libsamplerate resampling the same signal,
// with the quality each of them reaches on pure tones.
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../tests/audio/library_normalizer.h"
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
  void run(const float* in, std::vector<float>& out) { (void)rs.process(std::span(in, kChunk), out); }
  static std::vector<float> whole(const std::vector<float>& in, std::uint32_t from, std::uint32_t to) {
    return resample_audio(in, from, to);
  }
  SincResampler rs;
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
BENCHMARK(BM_Resample44k1To48k_SoxrMQ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48k_SoxrVHQ)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48k_Libsamplerate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample16kTo48k_Ours)->Unit(benchmark::kMillisecond);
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
  double ours = reporter.speed(rows[0].name), mq = reporter.speed(rows[1].name);
  if (ours > 0 && mq > 0)
    std::printf("  ours takes %.2fx the time of soxr medium quality  (target <= 1.2x) %s\n", mq / ours,
                mq / ours <= 1.2 ? "met" : "MISSED");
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
