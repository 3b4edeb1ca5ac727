// The local model program on the tiny test model:
//  - tokens per second through the program's pipes (one request of 448
//    greedy tokens and its reply), against a bare program of the same
//    library started the same way and served the same lines (one thread,
//    greedy decode-and-sample, same model, context size and threads;
//    target: >= 0.95x the bare program);
//    the two programs' CPU time per request is compared as well, being
//    the steadier figure on a loaded machine;
//  - the time from starting the program to its first pong.
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "base/format.h"
#include "model_program/program_harness.h"
#include "summary_engine/sidecar_records.h"
#include "support/tiny_model.h"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

constexpr int32_t kTokens = 448;
constexpr uint32_t kContext = 512;
constexpr const char* kPrompt = "Summarise the meeting in three short points.";

const fs::path& model_file() {
  static bench::Folder folder;
  static const fs::path path = [] {
    fs::path p = folder.path() / "tiny.gguf";
    bench::check(static_cast<bool>(testing::write_tiny_model(p)), "writing the tiny model");
    return p;
  }();
  return path;
}

summary_engine::SidecarRequest request() {
  auto r = testing::generate_request(model_file(), kPrompt, kTokens);
  r.context_size = kContext;
  r.penalty_last_n = 0;
  r.repeat_penalty = 1.0f;
  return r;
}

// Tokens per second of `program` serving one greedy request after another
// through its pipes; the first request loads the model. The program's CPU
// time per request is counted too: on a loaded machine it is the steadier
// figure.
void through_pipes(benchmark::State& state, const char* program_file) {
  auto program = testing::ModelProgramPipes::start(program_file, {});
  bench::check(static_cast<bool>(program), "starting the model program");
  const std::string line = summary_engine::serialize_sidecar_generate_request(request());
  auto exchange = [&] {
    bench::check(static_cast<bool>((*program)->send(line)), "sending a request");
    auto reply = (*program)->reply();
    bench::check(reply && reply->find(R"("error":null)") != std::string::npos, "a generation");
  };
  exchange();
  const double cpu_before = bench::process_cpu_seconds((*program)->pid()) * 1e3;
  for (auto _ : state) exchange();
  state.counters["cpu_ms_per_request"] =
      (bench::process_cpu_seconds((*program)->pid()) * 1e3 - cpu_before) / static_cast<double>(state.iterations());
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(kTokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

// Repetitions of the two take turns, so each pair ran under the same load.
constexpr int kRepetitions = 5;
void BM_ThroughPipes(benchmark::State& state) { through_pipes(state, QUORVEL_BENCH_MODEL_PROGRAM); }
BENCHMARK(BM_ThroughPipes)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

void BM_BareProgram(benchmark::State& state) { through_pipes(state, QUORVEL_BENCH_BARE_PROGRAM); }
BENCHMARK(BM_BareProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);

void BM_StartToFirstPong(benchmark::State& state) {
  for (auto _ : state) {
    auto program = testing::ModelProgramPipes::start(QUORVEL_BENCH_MODEL_PROGRAM, {});
    bench::check(static_cast<bool>(program), "starting the model program");
    bench::check(static_cast<bool>((*program)->send(summary_engine::kSidecarPingMessage)), "sending a ping");
    bench::check((*program)->reply() == std::string(summary_engine::kSidecarPongMessage), "the pong");
    state.PauseTiming();
    program->reset();  // closes its input; it ends
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstPong)->Unit(benchmark::kMillisecond)->UseRealTime();

class Reporter : public bench::TimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto cpu = run.counters.find("cpu_ms_per_request");
      if (run.run_type == Run::RT_Iteration && cpu != run.counters.end())
        cpu_[run.run_name.function_name].push_back(cpu->second.value);
    }
    bench::TimesReporter::ReportRuns(runs);
  }

  void Finalize() override {
    bench::TimesReporter::Finalize();
    // The bare program's time over the program's: its share of the bare speed.
    const auto ratios = paired_ratios("BM_BareProgram/real_time", "BM_ThroughPipes/real_time");
    if (!ratios.empty()) {
      auto pipes = times_of("BM_ThroughPipes/real_time"), bare = times_of("BM_BareProgram/real_time");
      std::sort(pipes.begin(), pipes.end());
      std::sort(bare.begin(), bare.end());
      const double ratio = median(ratios);
      quorvel::print("tokens per second through the pipes: {:.0f}, bare program through the same pipes: {:.0f} "
                     "(medians); {:.3f}x the bare program (pairs {:.3f} to {:.3f}; target at least 0.95) {}\n",
                     kTokens / median(pipes) * 1e3, kTokens / median(bare) * 1e3, ratio, ratios.front(),
                     ratios.back(), ratio >= 0.95 ? "met" : "MISSED");
    }
    const auto& ours = cpu_["BM_ThroughPipes"];
    const auto& bare_cpu = cpu_["BM_BareProgram"];
    std::vector<double> cpu_ratios;
    for (size_t i = 0; i < std::min(ours.size(), bare_cpu.size()); ++i)
      if (ours[i] > 0) cpu_ratios.push_back(bare_cpu[i] / ours[i]);
    std::sort(cpu_ratios.begin(), cpu_ratios.end());
    if (!cpu_ratios.empty())
      quorvel::print("CPU time per request of the two programs: {:.3f}x the bare program's speed (pairs {:.3f} to "
                     "{:.3f}; the same target) {}\n",
                     median(cpu_ratios), cpu_ratios.front(), cpu_ratios.back(),
                     median(cpu_ratios) >= 0.95 ? "met" : "MISSED");
    const double pong = time_of("BM_StartToFirstPong/real_time");
    if (pong > 0) quorvel::print("start to first pong: {:.1f} ms\n", pong);
  }

 private:
  std::map<std::string, std::vector<double>> cpu_;  // per repetition, in run order
};

}  // namespace

int main(int argc, char** argv) {
  bench::initialize_interleaved(argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
