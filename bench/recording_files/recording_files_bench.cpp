// The recording saver's file work: checkpoint encoding with Debian's ffmpeg
// as "x real time" (process start included; the AAC encoder runs on one
// thread), the merge of a 3-hour recording's 360 checkpoints, and the memory
// a 3-hour recording adds while its windows and 2,000 final segments pass
// through the writer (encoder stand-in, so it runs in about a minute).
// The targets are printed last: encoding at least 10x real time, growth under
// 50 MB.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../checkpoint_standin.h"
#include "audio/encode.h"
#include "audio/ffmpeg.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/recording_saver.h"
#include "base/format.h"

namespace {
namespace fs = std::filesystem;
using namespace quorvel::audio;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kWindow = 28'800;  // 600 ms, as the pipeline sends them

struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "recording-files-bench-XXXXXX").native();
    path = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::string speech_like_bytes(double seconds) {
  std::size_t n = static_cast<std::size_t>(seconds * kRate);
  std::string bytes(n * sizeof(float), '\0');
  for (std::size_t i = 0; i < n; ++i) {
    double t = static_cast<double>(i) / kRate;
    float v = static_cast<float>(0.2 * (0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t)) *
                                 (std::sin(2 * std::numbers::pi * 220 * t) + 0.3 * std::sin(2 * std::numbers::pi * 1900 * t)));
    std::memcpy(bytes.data() + i * sizeof(float), &v, sizeof v);
  }
  return bytes;
}

bool use_real_ffmpeg(benchmark::State& state) {
  quorvel::audio::testing::set_cached_ffmpeg_path(fs::path("/usr/bin/ffmpeg"));
  if (fs::exists("/usr/bin/ffmpeg")) return true;
  state.SkipWithError("Debian's ffmpeg is not installed");
  return false;
}

void BM_CheckpointEncode(benchmark::State& state) {
  if (!use_real_ffmpeg(state)) return;
  TempFolder dir;
  std::string bytes = speech_like_bytes(30.0);
  for (auto _ : state) {
    auto encoded = encode_samples_to_mp4(bytes, kRate, 1, dir.path / "audio_chunk_000.mp4");
    if (!encoded) state.SkipWithError(encoded.error().c_str());
  }
  state.counters["x_real_time"] =
      benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CheckpointEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Merge360Checkpoints(benchmark::State& state) {
  if (!use_real_ffmpeg(state)) return;
  TempFolder dir;
  // The checkpoints are written by a stand-in that copies the frames each
  // one should hold; only the merge runs the real ffmpeg.
  auto standin = quorvel::bench::checkpoint_standin(dir.path, kRate);
  if (!standin) return state.SkipWithError("no stand-in encoder");
  for (auto _ : state) {
    state.PauseTiming();
    fs::path meeting = dir.path / "meeting";
    fs::remove_all(meeting);
    fs::create_directories(meeting / ".checkpoints");
    quorvel::audio::testing::set_cached_ffmpeg_path(*standin);
    IncrementalAudioSaver saver(meeting, kRate, {});
    for (int i = 0; i < 360 * 50; ++i) {
      if (auto added = saver.add_audio_chunk(std::vector<float>(kWindow)); !added) {
        state.SkipWithError(added.error().c_str());
        return;
      }
    }
    quorvel::audio::testing::set_cached_ffmpeg_path(fs::path("/usr/bin/ffmpeg"));
    state.ResumeTiming();
    if (auto merged = saver.finalize(); !merged) state.SkipWithError(merged.error().c_str());
  }
  state.counters["checkpoints"] = 360;
}
BENCHMARK(BM_Merge360Checkpoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_ThreeHourRecordingMemory(benchmark::State& state) {
  TempFolder dir;
  // Every checkpoint is read back, so the stand-in writes the frames it
  // should hold (copied: the encoder's own memory is another process's).
  auto standin = quorvel::bench::checkpoint_standin(dir.path, kRate);
  if (!standin) return state.SkipWithError("no stand-in encoder");
  quorvel::audio::testing::set_cached_ffmpeg_path(*standin);
  for (auto _ : state) {
    RecordingSaverSettings settings;
    settings.recordings_folder = [&] { return dir.path / "recordings"; };
    auto saver = create_recording_saver(settings);
    saver->set_meeting_name("Three hours");
    auto tx = saver->initialize_meeting_folder(true).value();
    auto slot = saver->incremental_saver();
    double before = rss_mb();
    double peak = before;
    constexpr std::size_t kWindows = 3 * 3600 * 10 / 6;  // 18,000
    constexpr std::size_t kSegments = 2000;
    for (std::size_t w = 0; w < kWindows; ++w) {
      {
        std::lock_guard lock(slot->mutex);
        if (auto added = slot->saver.add_audio_chunk(std::vector<float>(kWindow, 0.1f)); !added) {
          state.SkipWithError(added.error().c_str());
          return;
        }
      }
      if (w % (kWindows / kSegments) == 0) {
        std::uint64_t seq = w / (kWindows / kSegments);
        double t = static_cast<double>(w) * 0.6;
        saver->add_or_update_segment({"seg-" + std::to_string(seq),
                                      "A final segment of about this many words, as people speak in meetings.",
                                      t, t + 5.0, 5.0, "10:00:00", 0.9f, seq, "Speaker 1"});
      }
      if (w % 500 == 0) peak = std::max(peak, rss_mb());
    }
    peak = std::max(peak, rss_mb());
    state.counters["rss_growth_mb"] = peak - before;
    state.counters["checkpoints"] = slot->saver.checkpoint_count();
  }
}
BENCHMARK(BM_ThreeHourRecordingMemory)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The usual table, then each figure beside its target; a run that failed has
// no figure and misses its target.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto& figures = figures_[run.run_name.function_name];
      if (run.error_occurred) continue;
      for (const auto& [key, counter] : run.counters) figures[key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    verdict("BM_CheckpointEncode", "x_real_time", "checkpoint encoding with ffmpeg, x real time", "at least 10",
            [](double rate) { return rate >= 10; });
    verdict("BM_ThreeHourRecordingMemory", "rss_growth_mb", "resident growth of a 3-hour recording, MB", "under 50",
            [](double growth) { return growth < 50; });
  }

 private:
  template <class Met>
  void verdict(const std::string& name, const std::string& key, std::string_view label, std::string_view target,
               Met met) const {
    auto run = figures_.find(name);
    if (run == figures_.end()) return;  // not run
    auto value = run->second.find(key);
    const bool measured = value != run->second.end();
    quorvel::print("{:<66} {:>6}  (target {}) {}\n", label,
                   measured ? quorvel::format("{:.1f}", value->second) : "failed", target,
                   measured && met(value->second) ? "met" : "MISSED");
  }
  std::map<std::string, std::map<std::string, double>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
