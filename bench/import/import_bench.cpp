// Importing an hour of audio, side by side with the bare tools that do the
// same work: `cp` of the file plus `ffmpeg -v error -i F -f null -`. Two
// files: a 1-hour 48 kHz mono AAC ".m4a" and a 1-hour 48 kHz stereo WAV.
// Targets: at least 300x real time, at most 1.5x the bare tools, and a peak
// resident growth of at most 64 MiB for either file.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "audio/ffmpeg.h"
#include "audio/import/import_task.h"
#include "base/format.h"
#include "config/recording_preferences.h"
#include "database/manager.h"
#include "framework/app.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using namespace quorvel;

// Length in seconds of both recordings. It has to match `duration=3600` in the two recipes below,
// since the speed figure divides it by the measured time.
constexpr double kSeconds = 3600;

// Built on the first call and destroyed at exit. `ImportHome` calls this while it is being
// constructed, so the folder is complete first and is destroyed after the application and its
// database.
const quorvel::bench::Folder& folder() {
  static quorvel::bench::Folder dir;
  return dir;
}

// Blocks until ffmpeg has written the file. The extension of `name` picks the encoding: ".wav"
// gives 48000 * 2 channels * 2 bytes * 3600 s, about 659 MiB of samples, so an import that held
// them all in memory would far exceed the 64 MiB target.
fs::path make_file(const std::string& name, const std::string& recipe) {
  fs::path file = folder().path() / name;
  std::string command = quorvel::format("ffmpeg -nostdin -v error -y -f lavfi -i '{}' {} '{}'", recipe,
                                        name.ends_with(".wav") ? "-ac 2 -c:a pcm_s16le" : "-c:a aac -b:a 96k",
                                        file.native());
  quorvel::bench::check(std::system(command.c_str()) == 0, "making " + name);
  return file;
}

const fs::path& m4a_file() {
  static const fs::path path =
      make_file("hour.m4a", "anoisesrc=sample_rate=48000:amplitude=0.05:duration=3600,aformat=channel_layouts=mono");
  return path;
}
const fs::path& wav_file() {
  static const fs::path path = make_file("hour.wav", "anoisesrc=sample_rate=48000:amplitude=0.05:duration=3600");
  return path;
}

// An application with the database open and its recordings folder under
// the scratch folder.
struct ImportHome {
  // `root` has its initializer run before this body, which builds every path from it.
  ImportHome() {
    fs::create_directories(root);
    framework::AppConfig config;
    config.identifier = "ai.vindrel.quorvel.bench";
    config.product_name = "Quorvel";
    config.app_data_dir = root / "data";
    config.ipc_port = 0;
    auto built = framework::Builder().build(config);
    quorvel::bench::check(built.has_value(), "app");
    app.emplace(std::move(*built));
    auto manager = database::DatabaseManager::open(root / "data");
    quorvel::bench::check(manager.has_value(), "database");
    app->handle().manage(database::AppState{std::move(*manager)});
    // The import writes by these paths and `import_once` derives the folder it deletes from the
    // same object, so the two must stay in step.
    settings.paths = std::make_shared<platform::FixedPaths>(platform::FixedPaths::under(root));
  }
  fs::path root = folder().path() / "home";
  std::optional<framework::App> app;
  audio::ImportSettings settings;
};

// Both import benchmarks share this one application and database; only the recordings folder is
// cleared between runs.
ImportHome& home() {
  static ImportHome h;
  return h;
}

void import_once(benchmark::State& state, const fs::path& file) {
  ImportHome& h = home();
  for (auto _ : state) {
    // The temporary stream closes at the end of this statement, so the reset has reached the
    // kernel before the baseline is read. Swapping the two lines could let an earlier peak count
    // as growth.
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM becomes this run's own peak
    const double before = quorvel::bench::rss_mb("VmRSS:");
    auto run = audio::run_audio_import(h.app->handle(), file.native(), "Bench", h.settings);
    quorvel::bench::check(run.has_value(), "importing " + file.filename().native());
    // Assigned, not summed: with more than one iteration the last would win. A baseline of 80 and
    // a peak of 120 give 40.
    state.counters["rss_growth_mb"] = quorvel::bench::rss_mb("VmHWM:") - before;
    state.PauseTiming();
    std::error_code ec;
    // Untimed, and a failure is ignored through `ec` instead of throwing.
    fs::remove_all(config::default_recordings_folder(*h.settings.paths), ec);
    state.ResumeTiming();
  }
}

// The tools run one after the other, so the time is the sum of both. Finding ffmpeg stays outside
// the timed loop.
void bare_tools(benchmark::State& state, const fs::path& file) {
  auto ffmpeg = audio::find_ffmpeg_executable();
  quorvel::bench::check(ffmpeg.has_value(), "finding ffmpeg");
  const fs::path copy = folder().path() / ("copy" + file.extension().native());
  for (auto _ : state) {
    auto cp = platform::run_process({.program = "/bin/cp", .args = {file.native(), copy.native()}}, "");
    quorvel::bench::check(cp && cp->status.success(), "cp");
    auto null = platform::run_process(
        {.program = ffmpeg->native(), .args = {"-v", "error", "-i", file.native(), "-f", "null", "-"}}, "");
    quorvel::bench::check(null && null->status.success(), "ffmpeg -f null");
    state.PauseTiming();
    // Removed so that `cp` creates a new file each time and never overwrites one.
    fs::remove(copy);
    state.ResumeTiming();
  }
}

void BM_ImportM4aHour(benchmark::State& state) { import_once(state, m4a_file()); }
void BM_BareToolsM4aHour(benchmark::State& state) { bare_tools(state, m4a_file()); }
void BM_ImportWavHour(benchmark::State& state) { import_once(state, wav_file()); }
void BM_BareToolsWavHour(benchmark::State& state) { bare_tools(state, wav_file()); }
// Wall time is needed because child processes do work that this process's CPU time would leave
// out. `Iterations(1)` and `UseRealTime()` also add "/iterations:1/real_time" to the name, which
// `Finalize` looks up literally.
BENCHMARK(BM_ImportM4aHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareToolsM4aHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ImportWavHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BareToolsWavHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class Reporter : public quorvel::bench::TimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto found = run.counters.find("rss_growth_mb");
      // Only the import runs set this counter, so the bare runs get no entry.
      if (found != run.counters.end()) growth_[run.benchmark_name()] = found->second.value;
    }
    TimesReporter::ReportRuns(runs);
  }
  void Finalize() override {
    TimesReporter::Finalize();
    for (const char* kind : {"M4a", "Wav"}) {
      const std::string import = quorvel::format("BM_Import{}Hour/iterations:1/real_time", kind);
      const std::string bare = quorvel::format("BM_BareTools{}Hour/iterations:1/real_time", kind);
      print_ratio(quorvel::format("1-hour {}: import / (cp + ffmpeg -f null)", kind), import, bare, 1.5);
      // A benchmark left out by a filter has no time, and the guard then skips the row and the
      // division. 9,000 ms gives 3600 / 9 = 400, which is met.
      if (const double ms = time_of(import); ms > 0) {
        const double speed = kSeconds / (ms / 1000.0);
        quorvel::print("{:<66} {:6.0f}  (target at least 300) {}\n", quorvel::format("1-hour {}: import speed (x real time)", kind),
                       speed, speed >= 300 ? "met" : "MISSED");
      }
      if (auto found = growth_.find(import); found != growth_.end()) {
        quorvel::print("{:<66} {:6.1f}  (target at most 64) {}\n",
                       quorvel::format("1-hour {}: peak resident growth (MiB)", kind), found->second,
                       found->second <= 64 ? "met" : "MISSED");
      }
    }
  }

 private:
  // Growth in MiB, keyed by the full benchmark name including its suffixes.
  std::map<std::string, double> growth_;
};

}  // namespace

// The exit status does not reflect the targets; a miss shows only in the printed rows.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both files made and on disk before any run, so no run pays for the
  // write-back of a file just made.
  m4a_file();
  wav_file();
  ::sync();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
