// The capture processors and the mixing pipeline per second of audio of both
// sources (10 ms stereo buffers, both outputs drained), and the memory growth
// over three hours.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "audio/capture/processor.h"
#include "audio/recording/pipeline.h"
#include "base/log.h"
#include "test_signal.h"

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

void use_bench_environment() {
  // The program's own logger, quiet unless QUORVEL_LOG asks for more.
  log::install_env_logger();
}

// A pipeline on an input channel, both output channels drained by the
// benchmark, which runs the task's receive step itself on its one core.
struct PipelineRig {
  PipelineRig(runtime::Receiver<AudioChunk> input, std::shared_ptr<RecordingState> state) {
    use_bench_environment();
    auto [t_tx, t_rx] = runtime::channel<AudioChunk>();
    transcription = std::move(t_rx);
    auto [s_tx, s_rx] = runtime::channel<AudioChunk>();
    saver = std::move(s_rx);
    auto created = AudioPipeline::create(std::move(input), std::move(t_tx), std::move(state), 48000,
                                         "Desk Microphone", AudioDeviceKind::Wired, "Speakers",
                                         AudioDeviceKind::Unknown);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().c_str());
      std::exit(1);
    }
    pipeline.emplace(std::move(*created));
    pipeline->set_recording_sender(std::move(s_tx));
  }
  void drain_outputs() {
    while (transcription.try_recv()) {}
    while (saver.try_recv()) {}
  }
  runtime::Receiver<AudioChunk> transcription;
  runtime::Receiver<AudioChunk> saver;
  std::optional<AudioPipeline> pipeline;
};

std::pair<AudioChunkSender, runtime::Receiver<AudioChunk>> input_channel() { return runtime::channel<AudioChunk>(); }

// A started recording whose capture processors feed the pipeline's input.
struct Rig {
  explicit Rig(std::uint32_t mic_rate, std::pair<AudioChunkSender, runtime::Receiver<AudioChunk>> input = input_channel())
      : mic_frames(mic_rate / 100),
        mic_second(test_signal(mic_rate, 2)),
        system_second(test_signal(48000, 2)),
        mixing(std::move(input.second), state) {
    state->start();
    state->set_audio_sender(std::move(input.first));
    auto device = [](const char* name, DeviceDirection direction) {
      return std::make_shared<const AudioDeviceInfo>(AudioDeviceInfo{name, direction});
    };
    mic.emplace(build_capture_processor(device("Desk Microphone", DeviceDirection::Input), state, mic_rate, 2,
                                        DeviceType::Microphone));
    system.emplace(build_capture_processor(device("Speakers", DeviceDirection::Output), state, 48000, 2,
                                           DeviceType::System));
  }
  ~Rig() { state->stop(); }

  // One second of both sources, outputs drained.
  void second() {
    auto& pipeline = *mixing.pipeline;
    for (std::size_t b = 0; b < 100; ++b) {
      on_f32_data(*mic, std::span(mic_second).subspan(b * mic_frames * 2, mic_frames * 2));
      on_f32_data(*system, std::span(system_second).subspan(b * 480 * 2, 480 * 2));
      while (auto chunk = pipeline.input_receiver().try_recv()) pipeline.handle_chunk(std::move(*chunk));
    }
    mixing.drain_outputs();
  }

  std::size_t mic_frames;
  std::vector<float> mic_second, system_second;
  std::shared_ptr<RecordingState> state = RecordingState::create();
  PipelineRig mixing;
  std::optional<CaptureProcessor> mic, system;
};

void BM_CaptureToMix48k(benchmark::State& state) {
  Rig rig(48000);
  for (auto _ : state) rig.second();
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureToMix48k)->Unit(benchmark::kMicrosecond);

// The microphone at 44.1 kHz goes through the persistent resampler first.
void BM_CaptureToMix44k1Mic(benchmark::State& state) {
  Rig rig(44100);
  for (auto _ : state) rig.second();
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureToMix44k1Mic)->Unit(benchmark::kMicrosecond);

// The mixing stage alone: 480-sample mono chunks straight into the pipeline.
struct MixingRig {
  MixingRig() : MixingRig(input_channel()) {}
  explicit MixingRig(std::pair<AudioChunkSender, runtime::Receiver<AudioChunk>> channel)
      : input(std::move(channel.first)), mixing(std::move(channel.second), RecordingState::create()) {}
  void second() {
    for (int i = 0; i < 100; ++i) {
      mixing.pipeline->handle_chunk(
          AudioChunk{std::vector<float>(480, 0.1f), i * 0.01, 1, 48000, DeviceType::Microphone});
      mixing.pipeline->handle_chunk(AudioChunk{std::vector<float>(480, 0.2f), i * 0.01, 2, 48000, DeviceType::System});
    }
    mixing.drain_outputs();
  }
  AudioChunkSender input;
  PipelineRig mixing;
};

void BM_PipelineMixing48k(benchmark::State& state) {
  MixingRig rig;
  for (auto _ : state) rig.second();
  state.counters["x_real_time"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipelineMixing48k)->Unit(benchmark::kMicrosecond);

// Three hours of both sources through the capture processors and the
// pipeline, fed as fast as it takes them.
void BM_CaptureToMixThreeHoursRss(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig(48000);
    rig.second();
    long before = rss_kib();
    for (int s = 0; s < 3 * 3600; ++s) rig.second();
    state.counters["rss_growth_MB"] = static_cast<double>(rss_kib() - before) * 1024.0 / 1e6;
  }
}
BENCHMARK(BM_CaptureToMixThreeHoursRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
