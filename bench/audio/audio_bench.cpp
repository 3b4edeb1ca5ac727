// Cost of the capture stages per second of audio, as "x real time" on one
// core, with two resampling libraries resampling the same signal beside ours.
#include <samplerate.h>
#include <soxr.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "audio/audio_processing.h"
#include "audio/sinc_resampler.h"
#include "test_signal.h"

namespace {

using namespace quorvel::audio;

constexpr std::size_t kChunk = 512;  // frames per persistent resampler run in capture

void report_real_time(benchmark::State& state, double audio_seconds_per_iteration) {
  state.counters["x_real_time"] =
      benchmark::Counter(audio_seconds_per_iteration * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// The microphone at 48 kHz: stereo down-mix, 80 Hz high-pass, loudness
// normaliser, in 10 ms callbacks. A fresh chain every 10 s of audio keeps the
// meter's history at the length of a short recording.
void BM_MicChain48k(benchmark::State& state) {
  const std::vector<float> second = test_signal(48000, 2);
  const std::size_t frames = 480;
  for (auto _ : state) {
    HighPassFilter filter(80.0f, 48000);
    auto normalizer = LoudnessNormalizer::create(1, 48000);
    for (int s = 0; s < 10; ++s) {
      for (std::size_t i = 0; i < second.size(); i += frames * 2) {
        std::vector<float> mono = downmix_to_mono(std::span(second).subspan(i, frames * 2), 2);
        std::vector<float> filtered = filter.process(mono);
        std::vector<float> out = normalizer->process(filtered);
        benchmark::DoNotOptimize(out.data());
      }
    }
  }
  report_real_time(state, 10.0);
}

void BM_Resample44k1To48k_Ours(benchmark::State& state) {
  const std::vector<float> second = test_signal(44100, 1);
  auto resampler = SincResampler::create(sinc_params_for(44100, 48000, kChunk));
  std::vector<float> out;
  std::size_t consumed = 0;
  for (auto _ : state) {
    out.clear();
    for (std::size_t i = 0; i + kChunk <= second.size(); i += kChunk) {
      (void)resampler->process(std::span(second).subspan(i, kChunk), out);
      consumed += kChunk;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["x_real_time"] = benchmark::Counter(consumed / 44100.0, benchmark::Counter::kIsRate);
}

void BM_Resample44k1To48k_Libsamplerate(benchmark::State& state) {
  const std::vector<float> second = test_signal(44100, 1);
  int error = 0;
  SRC_STATE* src = src_new(SRC_SINC_BEST_QUALITY, 1, &error);
  std::vector<float> out(kChunk * 2);
  std::size_t consumed = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i + kChunk <= second.size(); i += kChunk) {
      SRC_DATA data{};
      data.data_in = second.data() + i;
      data.input_frames = kChunk;
      data.data_out = out.data();
      data.output_frames = static_cast<long>(out.size());
      data.src_ratio = 48000.0 / 44100.0;
      src_process(src, &data);
      consumed += static_cast<std::size_t>(data.input_frames_used);
    }
    benchmark::DoNotOptimize(out.data());
  }
  src_delete(src);
  state.counters["x_real_time"] = benchmark::Counter(consumed / 44100.0, benchmark::Counter::kIsRate);
}

void BM_Resample44k1To48k_Soxr(benchmark::State& state) {
  const std::vector<float> second = test_signal(44100, 1);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t soxr = soxr_create(44100, 48000, 1, &error, &io, &quality, &runtime);
  std::vector<float> out(kChunk * 2);
  std::size_t consumed = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i + kChunk <= second.size(); i += kChunk) {
      std::size_t used = 0, made = 0;
      soxr_process(soxr, second.data() + i, kChunk, &used, out.data(), out.size(), &made);
      consumed += used;
    }
    benchmark::DoNotOptimize(out.data());
  }
  soxr_delete(soxr);
  state.counters["x_real_time"] = benchmark::Counter(consumed / 44100.0, benchmark::Counter::kIsRate);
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
BENCHMARK(BM_Resample44k1To48k_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48k_Libsamplerate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resample44k1To48k_Soxr)->Unit(benchmark::kMillisecond);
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  double chain = reporter.speed("BM_MicChain48k");
  double ours = reporter.speed("BM_Resample44k1To48k_Ours");
  double libsamplerate = reporter.speed("BM_Resample44k1To48k_Libsamplerate");
  double soxr = reporter.speed("BM_Resample44k1To48k_Soxr");
  double faster = std::max(libsamplerate, soxr);
  std::printf("\nx real time on one core (per second of input audio):\n");
  std::printf("  microphone chain at 48 kHz             %9.0fx  (target >= 2000x)\n", chain);
  std::printf("  resampling 44.1 -> 48 kHz, ours        %9.0fx  (target >= 300x)\n", ours);
  std::printf("  resampling, libsamplerate SINC_BEST    %9.0fx\n", libsamplerate);
  std::printf("  resampling, soxr very high quality     %9.0fx\n", soxr);
  if (ours > 0 && faster > 0)
    std::printf("  ours takes %.2fx the time of the faster library  (target <= 1.5x)\n", faster / ours);
  std::printf("\ncapture processors and mixing pipeline, both sources, outputs drained:\n");
  std::printf("  48 kHz microphone and system audio     %9.0fx  (target >= 1000x)\n",
              reporter.speed("BM_CaptureToMix48k"));
  std::printf("  44.1 kHz microphone (resampled)        %9.0fx\n", reporter.speed("BM_CaptureToMix44k1Mic"));
  std::printf("  mixing stage alone                     %9.0fx\n", reporter.speed("BM_PipelineMixing48k"));
  std::printf("  RSS growth over three hours            %9.1f MB (target < 20 MB)\n",
              reporter.counter("BM_CaptureToMixThreeHoursRss", "rss_growth_MB"));
  benchmark::Shutdown();
  return 0;
}
