// The local model program's exchange: 1,000 request lines through
// send_sidecar_request to the stand-in program in echo mode, beside the same
// lines written and read on bare pipes to the same program. Then the
// cancellation of a real generation on the tiny model: how soon
// generate_with_builtin_ai returns and the program has exited (median of 20),
// and whether any stop needed the kill.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "base/format.h"
#include "base/log.h"
#include "summary_engine/client.h"
#include "summary_engine/generation.h"
#include "summary_engine/sidecar.h"
#include "summary_engine/sidecar_records.h"
#include "support/tiny_model.h"

namespace fs = std::filesystem;
namespace se = quorvel::summary_engine;
using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// One benchmark iteration sends all of these, so its milliseconds read directly as microseconds
// per exchange: 25 ms for 1,000 exchanges is 25 µs each.
constexpr int kExchanges = 1000;

// Both benchmarks call this before their loops, so they send identical text and serialization is
// not timed. The index makes each prompt different.
std::vector<std::string> request_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < kExchanges; ++i) {
    se::SidecarRequest request;
    request.prompt = quorvel::format("Summarise part {} of the weekly planning meeting.", i);
    request.max_tokens = 512;
    lines.push_back(se::serialize_sidecar_generate_request(request));
  }
  return lines;
}

// The stand-in program on two plain pipes, read with a plain buffer.
class BarePipes {
 public:
  // The pipe `in` feeds the program's standard input and `out` carries its standard output back.
  // The parent closes the two ends it does not use. If it kept the write end of `out`, a program
  // that died would never show as end of file, and exchange() would block.
  BarePipes() {
    int in[2], out[2];
    bench::check(::pipe(in) == 0 && ::pipe(out) == 0, "pipes");
    pid_ = ::fork();
    // The child closes all four originals after duplicating two of them. A leftover copy of in[1]
    // would hold its own standard input open, so it would never see the end of input when the
    // parent closes its end.
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
      ::execl(QUORVEL_BENCH_FAKE_SIDECAR, QUORVEL_BENCH_FAKE_SIDECAR, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  // Closing to_ first ends the program's input. Waiting before that would block for as long as the
  // program is still reading requests.
  ~BarePipes() {
    ::close(to_);
    ::close(from_);
    ::waitpid(pid_, nullptr, 0);
  }
  // Sends one line and blocks until one full reply line is there, so a single request is under way
  // at a time.
  std::string exchange(const std::string& line) {
    // A short write counts as a failure and is not continued. Because main ignores SIGPIPE,
    // writing to a program that has ended returns -1 and fails here instead of killing the
    // benchmark.
    bench::check(::write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size()), "write");
    bench::check(::write(to_, "\n", 1) == 1, "write");
    for (;;) {
      // The buffer is searched before any read, as an earlier read may have brought in more than
      // one line. From "ab\ncd" this returns "ab" and keeps "cd".
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string reply = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return reply;
      }
      char chunk[8192];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      // Zero means the program closed its output and a negative value is an error. Both end the
      // run.
      bench::check(n > 0, "read");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

void BM_SendSidecarRequest(benchmark::State& state) {
  bench::Folder folder;
  const fs::path model = folder.path() / "model.gguf";
  // The temporary stream is closed at the end of this statement, so the four bytes are on file
  // before the manager is given the path.
  std::ofstream(model) << "GGUF";
  ::setenv(se::kHelperVariable, QUORVEL_BENCH_FAKE_SIDECAR, 1);
  auto manager = se::SidecarManager::create();
  bench::check(manager.has_value(), "create");
  bench::check((*manager)->ensure_sidecar_running(model).has_value(), "start");
  const std::vector<std::string> lines = request_lines();
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto reply = (*manager)->send_sidecar_request(line, 10s);
      // A call can succeed and still bring a reply of another kind, so the kind is checked as
      // well.
      bench::check(reply.has_value() && reply->kind == se::SidecarReply::kLine, "exchange");
      benchmark::DoNotOptimize(reply);
    }
  }
  (*manager)->shutdown_sidecar();
}

// The program is started before the loop, so the figure holds the exchanges and not the fork and
// exec.
void BM_BarePipes(benchmark::State& state) {
  BarePipes pipes;
  const std::vector<std::string> lines = request_lines();
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(pipes.exchange(line));
  }
}

class Reporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    bench::TimesReporter::Finalize();
    // UseRealTime adds "/real_time" to the registered names, so the lookup needs that suffix. At
    // 1.3, 20 ms on bare pipes allows 26 ms.
    print_ratio("1,000 exchanges: send_sidecar_request / bare pipes", "BM_SendSidecarRequest/real_time", "BM_BarePipes/real_time", 1.3);
  }
};

// Signal 0 delivers nothing and only tests whether the process exists. An exited child still
// exists until it is reaped, which this function leaves to others. `at` is set only on success,
// and the wait gives up after 5,000 sleeps of 1 ms.
bool wait_gone(pid_t pid, std::chrono::steady_clock::time_point& at) {
  for (int i = 0; i < 5000; ++i) {
    if (::kill(pid, 0) != 0) {
      at = std::chrono::steady_clock::now();
      return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// For an even count this takes the upper of the two middle values: of 20, the eleventh. An empty
// list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void cancel_latency() {
  bench::Folder folder;
  const fs::path models = folder.path() / "models" / "summary";
  fs::create_directories(models);
  // A model that talks until it is stopped, under a catalogue file name.
  bench::check(testing::write_tiny_model(models / "gemma-3-1b-it-Q8_0.gguf").has_value(), "tiny model");
  ::setenv(se::kHelperVariable, QUORVEL_BENCH_MODEL_PROGRAM, 1);
  summary_engine::reset_model_path_cache();
  // Declared outside the loop so that it collects the log of all the runs and of the final
  // shutdown.
  log::ScopedCapture capture;

  std::vector<double> returns, exits;
  int finished_first = 0;
  for (int run = 0; run < 20; ++run) {
    auto manager = se::get_or_create_sidecar_manager();
    bench::check(manager.has_value(), "manager");
    std::stop_source cancel;
    // Lets the canceller leave its wait if the generation ends before it was ever seen waiting.
    // Without it the join below could block forever.
    std::atomic<bool> returned{false};
    std::atomic<pid_t> pid{0};
    // Not atomic: the canceller writes it and this thread reads it only after the join.
    std::chrono::steady_clock::time_point asked;
    // Waits for the request to be under way, notes the process id while the program still runs,
    // gives it 30 ms of work and then cancels.
    std::thread canceller([&] {
      while (!(*manager)->awaiting_reply() && !returned) std::this_thread::sleep_for(1ms);
      if (auto p = (*manager)->child_pid()) pid = *p;
      std::this_thread::sleep_for(30ms);
      asked = std::chrono::steady_clock::now();
      cancel.request_stop();
    });
    auto text = se::generate_with_builtin_ai("gemma3:1b", "sys", "a prompt to work on", cancel.get_token(),
                                             folder.path());
    // Taken before the join, since the canceller may still be asleep when a generation ends early.
    const auto back = std::chrono::steady_clock::now();
    returned = true;
    canceller.join();
    if (text) {
      ++finished_first;  // the model ran out of tokens before the cancel
      continue;
    }
    bench::check(text.error() == "Generation cancelled by user", "cancelled");
    returns.push_back(std::chrono::duration<double, std::milli>(back - asked).count());
    std::chrono::steady_clock::time_point gone;
    // A pid of 0 must be ruled out first: kill(0, 0) tests the caller's own process group and
    // would succeed on each try. Both times count from the same request, so a return at 12 ms and
    // an exit at 40 ms are recorded as 12 and 40.
    bench::check(pid != 0 && wait_gone(pid, gone), "program exit");
    exits.push_back(std::chrono::duration<double, std::milli>(gone - asked).count());
  }
  se::force_shutdown_sidecar();
  // The log text is the only sign of a kill, so this phrase has to match the logged message. It is
  // read after the forced shutdown so that stop counts too.
  const bool killed = capture->contains("Sidecar didn't exit gracefully");
  const double r = median(returns), e = median(exits);
  quorvel::print("{:<66} {:6.1f}  (target at most 100 ms) {}  [{} cancelled runs]\n",
                 "cancel: generate_with_builtin_ai returns, median ms", r, r <= 100 ? "met" : "MISSED", returns.size());
  quorvel::print("{:<66} {:6.1f}  (target at most 500 ms) {}\n", "cancel: program has exited, median ms", e,
                 e <= 500 ? "met" : "MISSED");
  quorvel::print("{:<66} {:>6}  (target never) {}\n", "cancel: stop needed the 3 s kill", killed ? "yes" : "no",
                 killed ? "MISSED" : "met");
  if (finished_first > 0) quorvel::print("  ({} runs finished before the cancel and were left out)\n", finished_first);
}

}  // namespace

// The work is done in another process, whose CPU time is not counted here, so wall time is the
// figure to compare.
BENCHMARK(BM_SendSidecarRequest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BarePipes)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Not a registered benchmark, so it runs whatever filter is given.
  cancel_latency();
  benchmark::Shutdown();
  return 0;
}
