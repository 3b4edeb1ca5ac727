// The mixing stage per second of audio of both sources (480-sample chunks at
// 48 kHz, both outputs drained), and the memory growth over three hours.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "audio/pipeline.h"

namespace {

using namespace quorvel;
using namespace quorvel::audio;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

struct Rig {
  Rig() {
    if (!std::getenv(kOrtDylibPathVariable)) setenv(kOrtDylibPathVariable, QUORVEL_BENCH_ORT_LIBRARY, 1);
    auto [in_tx, in_rx] = runtime::channel<AudioChunk>();
    input = std::move(in_tx);
    auto [t_tx, t_rx] = runtime::channel<AudioChunk>();
    transcription = std::move(t_rx);
    auto [s_tx, s_rx] = runtime::channel<AudioChunk>();
    saver = std::move(s_rx);
    auto created = AudioPipeline::create(std::move(in_rx), std::move(t_tx), RecordingState::create(), 48000, "Mic",
                                         AudioDeviceKind::Wired, "Sys", AudioDeviceKind::Unknown);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().c_str());
      std::exit(1);
    }
    pipeline.emplace(std::move(*created));
    pipeline->set_recording_sender(std::move(s_tx));
  }
  // One second of both sources, outputs drained.
  void second() {
    for (int i = 0; i < 100; ++i) {
      pipeline->handle_chunk(AudioChunk{std::vector<float>(480, 0.1f), i * 0.01, 1, 48000, DeviceType::Microphone});
      pipeline->handle_chunk(AudioChunk{std::vector<float>(480, 0.2f), i * 0.01, 2, 48000, DeviceType::System});
    }
    while (transcription.try_recv()) {}
    while (saver.try_recv()) {}
  }
  std::optional<AudioChunkSender> input;
  runtime::Receiver<AudioChunk> transcription;
  runtime::Receiver<AudioChunk> saver;
  std::optional<AudioPipeline> pipeline;
};

void BM_PipelineMixing48k(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.second();
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipelineMixing48k)->Unit(benchmark::kMicrosecond);

void BM_PipelineThreeHoursRss(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    rig.second();
    long before = rss_kib();
    for (int s = 0; s < 3 * 3600; ++s) rig.second();
    state.counters["rss_growth_MiB"] = static_cast<double>(rss_kib() - before) / 1024.0;
  }
}
BENCHMARK(BM_PipelineThreeHoursRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
