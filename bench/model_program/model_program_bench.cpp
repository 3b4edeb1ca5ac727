// The local model program on the tiny test model:
//  - tokens per second through the program's pipes (one request of 448
//    greedy tokens and its reply), against a bare in-process decode-and-sample
//    loop over the same model, context size and threads (target: >= 0.9x the bare loop);
//  - the time from starting the program to its first pong.
#include <ggml-backend.h>
#include <llama.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../bench_support.h"
#include "model_program/engine.h"
#include "model_program/program_harness.h"
#include "summary/summary_engine/sidecar_records.h"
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

void BM_ThroughPipes(benchmark::State& state) {
  auto program = testing::ModelProgramPipes::start(QUORVEL_BENCH_MODEL_PROGRAM, {});
  bench::check(static_cast<bool>(program), "starting the model program");
  const std::string line = summary_engine::serialize_sidecar_generate_request(request());
  auto exchange = [&] {
    bench::check(static_cast<bool>((*program)->send(line)), "sending a request");
    auto reply = (*program)->reply();
    bench::check(reply && reply->find(R"("error":null)") != std::string::npos, "a generation");
  };
  exchange();  // loads the model
  for (auto _ : state) exchange();
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(kTokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThroughPipes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLoop(benchmark::State& state) {
  static const bool loaded = [] {
    llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    ggml_backend_load_all_from_path(QUORVEL_BENCH_LLAMA_DIR);
    llama_backend_init();
    return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr;
  }();
  bench::check(loaded, "loading the CPU backend");
  llama_model* model = llama_model_load_from_file(model_file().c_str(), llama_model_default_params());
  bench::check(model != nullptr, "loading the model");
  llama_context_params cp = llama_context_default_params();
  cp.n_ctx = kContext;
  cp.no_perf = true;
  cp.n_threads = model_program::threads_for_model(llama_model_size(model), cp.n_threads);
  cp.n_threads_batch = cp.n_threads;
  llama_context* ctx = llama_init_from_model(model, cp);
  bench::check(ctx != nullptr, "creating the context");
  const llama_vocab* vocab = llama_model_get_vocab(model);
  std::vector<llama_token> prompt(kContext);
  const int32_t n_prompt = llama_tokenize(vocab, kPrompt, static_cast<int32_t>(std::strlen(kPrompt)),
                                          prompt.data(), static_cast<int32_t>(prompt.size()), true, true);
  bench::check(n_prompt > 0, "tokenizing");
  prompt.resize(static_cast<size_t>(n_prompt));
  llama_sampler* greedy = llama_sampler_init_greedy();
  for (auto _ : state) {
    llama_memory_clear(llama_get_memory(ctx), true);
    bench::check(llama_decode(ctx, llama_batch_get_one(prompt.data(), n_prompt)) == 0, "the prompt");
    std::string text;
    char piece[64];
    for (int32_t i = 0; i < kTokens; ++i) {
      llama_token token = llama_sampler_sample(greedy, ctx, -1);
      int32_t n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
      if (n > 0) text.append(piece, static_cast<size_t>(n));
      if (i + 1 < kTokens) bench::check(llama_decode(ctx, llama_batch_get_one(&token, 1)) == 0, "a token");
    }
    benchmark::DoNotOptimize(text);
  }
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(kTokens) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  llama_sampler_free(greedy);
  llama_free(ctx);
  llama_model_free(model);
}
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  void Finalize() override {
    bench::TimesReporter::Finalize();
    const double pipes = time_of("BM_ThroughPipes/real_time");
    const double bare = time_of("BM_BareLoop/real_time");
    if (pipes > 0 && bare > 0) {
      const double ratio = bare / pipes;
      fmt::print("tokens per second through the pipes: {:.0f}, bare loop: {:.0f}; {:.3f}x the bare loop "
                 "(target at least 0.90) {}\n",
                 kTokens / pipes * 1e3, kTokens / bare * 1e3, ratio, ratio >= 0.9 ? "met" : "MISSED");
    }
    const double pong = time_of("BM_StartToFirstPong/real_time");
    if (pong > 0) fmt::print("start to first pong: {:.1f} ms\n", pong);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
