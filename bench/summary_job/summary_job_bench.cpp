// The summary job around its processor, on a real database file:
//  - from cancel_summary_generation to the row reading "cancelled", with a
//    processor double that waits on the job's token (target median <= 20 ms);
//  - the job's own work on a 3-hour transcript with an instant processor
//    (target <= 25 ms), beside the bare fingerprint and row write.
// The figures and their targets are printed last.
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "base/format.h"
#include "base/log.h"
#include "database/manager.h"
#include "database/repositories/summary.h"
#include "framework/app.h"
#include "summary/cache.h"
#include "summary/registry.h"
#include "summary/service/job.h"

using namespace quorvel;

namespace {

// Sets the input of both BM_JobOwnWork and BM_BareFingerprint, which is why their figures can be
// set side by side.
constexpr std::size_t kTranscriptBytes = 200'000;  // about three hours of speech

struct World {
  bench::Folder folder;
  // Optional because the manager comes out of open(), whose result is known only inside the
  // constructor.
  std::optional<database::DatabaseManager> db;
  platform::FixedPaths paths;
  platform::MemoryKeychain keychain;
  framework::AppHandle app = framework::Builder().build({}).value().handle();
  std::string transcript;
  World() {
    auto opened = database::DatabaseManager::open(folder.path());
    bench::check(opened.has_value(), "open database");
    db.emplace(std::move(*opened));
    paths = platform::FixedPaths::under(folder.path());
    auto conn = db->pool().acquire();
    bench::check(conn.has_value() &&
                     (*conn)
                         ->execute_batch("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'W', "
                                         "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')")
                         .has_value(),
                 "insert meeting");
    while (transcript.size() < kTranscriptBytes) transcript += "We agreed to review the budget before Friday. ";
  }
  // The row must already exist, since value() is called without a check. The cancel benchmark
  // meets this by asking only once the processor has been entered, after run() has reset the row.
  std::string status() {
    auto conn = db->pool().acquire();
    return (*conn)->query_one<std::string>("SELECT status FROM summary_processes WHERE meeting_id = 'm1'").value();
  }
  void run(const summary::SummaryProcessor& processor) {
    // Must come before each job: the row still holds the end of the last one, and a leftover
    // "cancelled" would end BM_CancelToCancelledRow's wait at once.
    bench::check(database::create_or_reset_process(db->pool(), "m1").has_value(), "reset row");
    // The services point at World's own paths and keychain, which last as long as the program
    // because World is static.
    summary::SummaryJobServices services{.processor = processor, .paths = &paths, .keychain = &keychain};
    summary::summary_background_job(app, db->pool(),
                                    {.meeting_id = "m1", .text = transcript, .model = "ollama", .model_name = "m",
                                     .custom_prompt = "", .template_id = "daily_standup"},
                                    services);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_CancelToCancelledRow(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    std::atomic<bool> waiting = false;
    // The job needs a thread of its own, as its processor does not return until this benchmark
    // cancels it.
    std::thread job([&] {
      w.run([&](const summary::SummaryMarkdownInputs&, std::stop_token stop) -> Result<summary::SummaryMarkdownResult> {
        // Set from inside the processor, when the job already holds its stop token, so the cancel
        // cannot arrive too early.
        waiting = true;
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // The double checks its token about every 50 µs, so it adds roughly 0.05 ms to a figure
        // whose target is 20 ms.
        return Err(std::string("Summary generation was cancelled"));
      });
    });
    while (!waiting) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    summary::cancel_summary_generation("m1");
    while (w.status() != "cancelled") std::this_thread::yield();
    // Taken before the join, so the end of the job's thread is left out. The time does include the
    // status queries that detect the change.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    job.join();
  }
}
// Manual time makes the benchmark use the span set in each iteration, without the thread's start
// or the wait for the processor. The five repetitions supply the median the reporter prints.
BENCHMARK(BM_CancelToCancelledRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The processor returns at once, so what remains is the job around it. The row reset in run()
// falls inside the timed loop as well.
void BM_JobOwnWork(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    w.run([](const summary::SummaryMarkdownInputs&, std::stop_token) -> Result<summary::SummaryMarkdownResult> {
      return summary::SummaryMarkdownResult{"# Plan\n\nBody", "# Plan", 1};
    });
}
BENCHMARK(BM_JobOwnWork)->Unit(benchmark::kMillisecond);

void BM_BareFingerprint(benchmark::State& state) {
  auto& w = world();
  // The fingerprint is not used otherwise, so without DoNotOptimize the compiler could drop the
  // work.
  for (auto _ : state) benchmark::DoNotOptimize(summary::text_fingerprint(w.transcript));
}
BENCHMARK(BM_BareFingerprint)->Unit(benchmark::kMillisecond);

// Each pass rewrites the same meeting's row with a two-byte result, so the cost is that of the
// write and not of its content.
void BM_BareRowWrite(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state)
    bench::check(database::mark_summary_completed(w.db->pool(), "m1", "{}", 1, 0.1).has_value(), "row write");
}
BENCHMARK(BM_BareRowWrite)->Unit(benchmark::kMillisecond);

class Reporter : public bench::TimesReporter {
 public:
  // Keeps the medians before passing the runs on. The function name has no suffixes such as
  // "/manual_time", so the plain name finds it. The time is in the benchmark's own unit,
  // milliseconds here.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    TimesReporter::ReportRuns(runs);
  }
  void Finalize() override {
    TimesReporter::Finalize();
    // Absent when a filter left the benchmark out, in which case the line is skipped.
    if (auto cancel = medians_.find("BM_CancelToCancelledRow"); cancel != medians_.end()) {
      quorvel::print("{:<66} {:6.2f}  (target at most 20 ms) {}\n", "cancel to a cancelled row, median ms",
                     cancel->second, cancel->second <= 20 ? "met" : "MISSED");
    }
    const double own = time_of("BM_JobOwnWork");
    if (own > 0) {
      // The verdict rests on the job's whole time. The bare figures are shown beside it and not
      // subtracted.
      quorvel::print("{:<66} {:6.2f}  (target at most 25 ms) {}  [bare fingerprint {:.2f} + row write {:.2f}]\n",
                     "the job's own work on a 3-hour transcript, ms", own, own <= 25 ? "met" : "MISSED",
                     time_of("BM_BareFingerprint"), time_of("BM_BareRowWrite"));
    }
  }

 private:
  // By function name, in milliseconds. It is filled as results arrive and read in Finalize.
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // Errors are still logged, while the lower levels stay out of the timed work.
  log::set_max_level(log::Level::Error);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
