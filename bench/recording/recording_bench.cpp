// A long meeting's memory first (long_meeting.h: target under 2 MB of
// growth from minute 2 to hour 3), the recording road's CPU on a private
// PulseAudio (recording_cpu.h), then the recording stop's save and the
// status commands, side by side with what they cannot beat:
//   (1) the save of a 1-hour recording (120 prepared 30 s checkpoints and
//       10 s of pending samples) through RecordingManager::save_recording,
//       against the bare ffmpeg concat copy of the same list plus one
//       encode of the pending samples (targets: >= 500x real time and
//       <= 1.5x the bare run);
//   (2) per call through the dispatcher while the saver holds 10,000
//       segments and a final update is persisted every 100 ms:
//       get_recording_state against is_recording (<= 2x), and
//       get_transcript_history against the JSON engine writing the same
//       segments (<= 1.5x); beside each, the same work done by a bare loop
//       with nlohmann::json: the state's seven members read under a mutex
//       and written, and the segments copied under a mutex and written.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "../bench_support.h"
#include "../checkpoint_standin.h"
#include "audio/encode.h"
#include "audio/ffmpeg.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_manager.h"
#include "audio/recording_files_records.h"
#include "json/json.h"
#include "long_meeting.h"
#include "platform/process.h"
#include "recording_cpu.h"
#include "shell/dispatch_harness.h"

namespace {
namespace fs = std::filesystem;
using namespace quorvel;
using namespace quorvel::audio;

constexpr std::uint32_t kRate = 48000;
constexpr int kCheckpoints = 120;
constexpr double kPendingSeconds = 10.0;

struct TempFolder {
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "recording-bench-XXXXXX").native();
    path = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

std::vector<float> tone(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.2f * static_cast<float>(std::sin(i * 0.03));
  return out;
}

std::string bytes_of(const std::vector<float>& samples) {
  std::string bytes(samples.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), samples.data(), bytes.size());
  return bytes;
}

const fs::path kFfmpeg = "/usr/bin/ffmpeg";

struct Prepared {
  TempFolder dir;
  fs::path checkpoint;
  fs::path standin;
  bool ok = false;
  Prepared() {
    checkpoint = dir.path / "first.mp4";
    ok = fs::exists(kFfmpeg) && encode_samples_to_mp4(bytes_of(tone(30.0)), kRate, 1, checkpoint).has_value();
    // The checkpoints the save merges: what the program expects of each,
    // copied, so that every one passes its check.
    auto made = quorvel::bench::checkpoint_standin(dir.path);
    ok = ok && made;
    if (made) standin = *made;
  }
};

Prepared& prepared() {
  static Prepared p;
  return p;
}

void BM_SaveOneHourRecording(benchmark::State& state) {
  auto& p = prepared();
  if (!p.ok) return state.SkipWithError("Debian's ffmpeg is needed");
  shell::testing::DispatchHarness harness;
  std::vector<float> window(28'800, 0.1f);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path root = p.dir.path / "recordings";
    fs::remove_all(root);
    RecordingManagerSettings settings;
    settings.saver.recordings_folder = [root] { return root; };
    auto manager = RecordingManager::create(settings);
    audio::testing::set_cached_ffmpeg_path(p.standin);
    if (!manager->recording_saver().start_saver("Bench hour", true)) return state.SkipWithError("no saver");
    auto slot = manager->recording_saver().incremental_saver();
    {
      std::lock_guard lock(slot->mutex);
      const int windows = static_cast<int>((kCheckpoints * 30.0 + kPendingSeconds) / 0.6);
      for (int i = 0; i < windows; ++i)
        if (!slot->saver.add_audio_chunk(window)) return state.SkipWithError("a checkpoint was not written");
    }
    audio::testing::set_cached_ffmpeg_path(kFfmpeg);
    state.ResumeTiming();
    auto saved = manager->save_recording(harness.handle(), kCheckpoints * 30.0 + kPendingSeconds);
    state.PauseTiming();
    if (!saved) return state.SkipWithError(("the save failed: " + saved.error()).c_str());
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["x_real_time"] =
      benchmark::Counter((kCheckpoints * 30.0 + kPendingSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveOneHourRecording)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same list, concatenated by ffmpeg alone, plus one encode of 10 s.
void BM_BareConcatAndEncode(benchmark::State& state) {
  auto& p = prepared();
  if (!p.ok) return state.SkipWithError("Debian's ffmpeg is needed");
  fs::path dir = p.dir.path / "bare";
  fs::create_directories(dir);
  std::ofstream list(dir / "list.txt");
  for (int i = 0; i <= kCheckpoints; ++i) {
    fs::copy_file(p.checkpoint, dir / quorvel::format("c{:03}.mp4", i), fs::copy_options::overwrite_existing);
    list << "file '" << (dir / quorvel::format("c{:03}.mp4", i)).native() << "'\n";
  }
  list.close();
  const std::string pending = bytes_of(tone(kPendingSeconds));
  for (auto _ : state) {
    if (!encode_samples_to_mp4(pending, kRate, 1, dir / quorvel::format("c{:03}.mp4", kCheckpoints)))
      return state.SkipWithError("encode failed");
    platform::ProcessOptions options{.program = kFfmpeg.native(),
                                     .args = {"-y", "-v", "error", "-f", "concat", "-safe", "0", "-i",
                                              (dir / "list.txt").native(), "-c", "copy", (dir / "out.mp4").native()},
                                     .stdout_mode = platform::Stdio::Null,
                                     .stderr_mode = platform::Stdio::Null};
    auto ran = platform::run_process(options, "", std::chrono::minutes(5));
    if (!ran || ran->status.code() != 0) return state.SkipWithError("concat failed");
  }
}
BENCHMARK(BM_BareConcatAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A recording in the slot whose saver holds 10,000 segments, with a final
// update persisted every 100 ms while the benchmark runs.
struct BusyRecording {
  TempFolder dir;
  shell::testing::DispatchHarness harness;
  std::atomic<bool> stop{false};
  std::thread persister;
  std::vector<StoredTranscriptSegment> segments;

  BusyRecording() {
    RecordingManagerSettings settings;
    settings.saver.recordings_folder = [root = dir.path] { return root; };
    auto manager = RecordingManager::create(settings);
    for (std::uint64_t i = 0; i < 10'000; ++i) {
      StoredTranscriptSegment s;
      s.id = "seg_" + std::to_string(i);
      s.text = "A sentence of a meeting transcript, number " + std::to_string(i) + ".";
      s.audio_start_time = i * 2.0;
      s.audio_end_time = i * 2.0 + 1.5;
      s.duration = 1.5;
      s.display_time = "[00:00]";
      s.confidence = 0.9f;
      s.sequence_id = i;
      segments.push_back(s);
    }
    auto saver = manager->shared_recording_saver();
    {
      std::lock_guard lock(RECORDING_MANAGER.mutex);
      RECORDING_MANAGER.value = std::move(manager);
    }
    IS_RECORDING.store(true);
    // Added before the folder exists, so only the updates below rewrite the file.
    for (const auto& s : segments) saver->add_or_update_segment(s);
    quorvel::bench::check(saver->start_saver("Bench busy", false).has_value(), "starting the busy recording's saver");
    persister = std::thread([this, saver] {
      std::uint64_t n = 10'000;
      while (!stop) {
        StoredTranscriptSegment s = segments.back();
        s.sequence_id = n;
        s.id = "seg_" + std::to_string(n++);
        saver->add_or_update_segment(s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~BusyRecording() {
    stop = true;
    persister.join();
    IS_RECORDING.store(false);
    std::lock_guard lock(RECORDING_MANAGER.mutex);
    RECORDING_MANAGER.value.reset();
  }
};

BusyRecording& busy() {
  static BusyRecording* b = new BusyRecording();
  return *b;
}

void call_command(benchmark::State& state, const char* command) {
  auto& b = busy();
  for (auto _ : state) {
    auto reply = b.harness.call(command);
    if (!reply.ok) return state.SkipWithError(reply.body.c_str());
    benchmark::DoNotOptimize(reply.body.data());
  }
}
void BM_IsRecording(benchmark::State& state) { call_command(state, "is_recording"); }
void BM_GetRecordingState(benchmark::State& state) { call_command(state, "get_recording_state"); }
void BM_GetTranscriptHistory(benchmark::State& state) { call_command(state, "get_transcript_history"); }
void BM_JsonEngineWritesTheSegments(benchmark::State& state) {
  const auto& segments = busy().segments;
  for (auto _ : state) {
    json::Array values;
    values.reserve(segments.size());
    for (const auto& s : segments) values.push_back(stored_transcript_segment_to_value(s));
    auto text = json::to_text(json::Value(std::move(values)));
    benchmark::DoNotOptimize(text.data());
  }
}
// The state's members as the command reads them (the clock against a start
// time, the flags and the pause total under a mutex), written as one object.
void BM_BareStateObject(benchmark::State& state) {
  std::mutex mutex;
  const auto started = std::chrono::steady_clock::now();
  const double total_pause = 0.0;
  const bool recording = true, paused = false;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    const double active = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    nlohmann::ordered_json reply = {{"active_duration", active - total_pause},
                                    {"current_pause_duration", nullptr},
                                    {"is_active", recording && !paused},
                                    {"is_paused", paused},
                                    {"is_recording", recording},
                                    {"recording_duration", active},
                                    {"total_pause_duration", total_pause}};
    benchmark::DoNotOptimize(reply.dump());
  }
}

// The segments copied out under a mutex and written with the same members.
void BM_BareSegmentsCopyAndWrite(benchmark::State& state) {
  std::mutex mutex;
  const auto& held = busy().segments;
  for (auto _ : state) {
    std::vector<StoredTranscriptSegment> segments;
    {
      std::lock_guard lock(mutex);
      segments = held;
    }
    nlohmann::ordered_json values = nlohmann::ordered_json::array();
    for (const auto& s : segments) {
      nlohmann::ordered_json value = {{"id", s.id},
                                      {"text", s.text},
                                      {"audio_start_time", s.audio_start_time},
                                      {"audio_end_time", s.audio_end_time},
                                      {"duration", s.duration},
                                      {"display_time", s.display_time},
                                      {"confidence", s.confidence},
                                      {"sequence_id", s.sequence_id}};
      if (s.speaker) value["speaker"] = *s.speaker;
      values.push_back(std::move(value));
    }
    auto text = values.dump();
    benchmark::DoNotOptimize(text.data());
  }
}

BENCHMARK(BM_IsRecording)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetRecordingState)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetTranscriptHistory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonEngineWritesTheSegments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareStateObject)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareSegmentsCopyAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ratios the targets name, printed after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime() * multiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const char* a, const char* b) {
      auto x = times_.find(a), y = times_.find(b);
      return x == times_.end() || y == times_.end() || y->second == 0 ? -1.0 : x->second / y->second;
    };
    const double save = times_.count("BM_SaveOneHourRecording/iterations:2/real_time")
                            ? times_["BM_SaveOneHourRecording/iterations:2/real_time"]
                            : 0;
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    const double speed = save > 0 ? (kCheckpoints * 30.0 + kPendingSeconds) / save : 0;
    std::printf("save x real time: %.0f (target >= 500): %s\n", speed, verdict(speed >= 500));
    const double bare = ratio("BM_SaveOneHourRecording/iterations:2/real_time", "BM_BareConcatAndEncode/iterations:2/real_time");
    std::printf("save / bare ffmpeg: %.2f (target <= 1.5): %s\n", bare, verdict(bare >= 0 && bare <= 1.5));
    const double state = ratio("BM_GetRecordingState/real_time", "BM_IsRecording/real_time");
    std::printf("get_recording_state / is_recording: %.2f (target <= 2): %s  [/ bare nlohmann::json object %.2f]\n",
                state, verdict(state >= 0 && state <= 2),
                ratio("BM_GetRecordingState/real_time", "BM_BareStateObject/real_time"));
    const double history = ratio("BM_GetTranscriptHistory/real_time", "BM_JsonEngineWritesTheSegments/real_time");
    std::printf("get_transcript_history / JSON engine: %.2f (target <= 1.5): %s  [/ bare copy and nlohmann::json %.2f]\n",
                history, verdict(history >= 0 && history <= 1.5),
                ratio("BM_GetTranscriptHistory/real_time", "BM_BareSegmentsCopyAndWrite/real_time"));
  }

 private:
  static double multiplier(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1e-9;
      case benchmark::kMicrosecond: return 1e-6;
      case benchmark::kMillisecond: return 1e-3;
      default: return 1.0;
    }
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // First, while the process has no other thread: it forks the fake relay.
  quorvel::bench::report_long_meeting_memory();
  quorvel::bench::report_recording_cpu();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
