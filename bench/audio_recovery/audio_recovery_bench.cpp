// Rebuilding an hour of audio from 120 checkpoints of 30 s beside its floor,
// the bare FFmpeg commands it runs (the concat copy of the same list, then
// the validation decode of the joined file): targets at least 500x real
// time and at most 1.3x the bare commands. Then the repeated call on the
// recovered folder, which runs no FFmpeg (target at most 1 ms).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <benchmark/benchmark.h>

#include "../bench_support.h"
#include "audio/ffmpeg.h"
#include "audio/recording/incremental_saver.h"
#include "audio/incremental_saver/audio_recovery.h"
#include "base/format.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using namespace quorvel;

// 120 files of 30 s make 3600 s, the hour that the speed factor is worked out from. The printed
// labels spell out "120 checkpoints" and "fastest of 5" as plain text, so they have to change
// together with these constants.
constexpr int kCheckpoints = 120;
constexpr double kSecondsOfAudio = kCheckpoints * 30.0;
constexpr int kRounds = 5;

// Made on first use and shared by the meeting folder, the bare list and the bare output.
const bench::Folder& scratch() {
  static bench::Folder dir;
  return dir;
}

// The meeting folder with its checkpoints: one 30 s AAC file encoded as the
// checkpoint writer does, copied 120 times.
const fs::path& meeting() {
  // The initialiser runs once per process, so the paired runs and the repeated-call benchmark work
  // on one folder, and what a recovery leaves there is seen by the next user.
  static const fs::path folder = [] {
    fs::path m = scratch().path() / "Standup";
    fs::create_directories(m / ".checkpoints");
    const fs::path first = m / ".checkpoints" / audio::checkpoint_file_name(0);
    std::string command = quorvel::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=30' -f lavfi -i "
        "'anoisesrc=sample_rate=48000:amplitude=0.05:duration=30' -filter_complex '[0][1]amix=inputs=2' -ac 1 "
        "-c:a aac -b:a 192k -movflags +faststart '{}'",
        first.native());
    // A failed encode has to stop here, since the other 119 checkpoints are copies of this file.
    bench::check(std::system(command.c_str()) == 0, "making a checkpoint");
    for (int i = 1; i < kCheckpoints; ++i) {
      fs::copy_file(first, m / ".checkpoints" / audio::checkpoint_file_name(static_cast<std::uint32_t>(i)));
    }
    return m;
  }();
  return folder;
}

// Without this, a later round would get the quick answer for a folder already recovered and time
// no FFmpeg work. Removing a file that is absent is no error, so the first round can call it too.
void forget_recovery(const fs::path& folder) {
  fs::remove(folder / "audio.mp4");
  fs::remove(folder / audio::kRecoveryMarkerName);
}

void recover_once(const fs::path& folder) {
  forget_recovery(folder);
  auto status = audio::recover_meeting_audio(folder.native(), 48000);
  // The chunk count shows that the whole hour was joined; a recovery from fewer checkpoints would
  // look faster than it is.
  bench::check(status && status->status == "success" && status->chunk_count == kCheckpoints, "recovery");
}

// The two FFmpeg runs of a recovery, started directly.
void bare_once(const fs::path& ffmpeg, const fs::path& list, const fs::path& output) {
  // The list holds absolute paths, which the concat demuxer refuses unless -safe is 0. -y lets
  // each round overwrite the output of the one before.
  platform::ProcessOptions join{.program = ffmpeg.native(),
                                .args = {"-protocol_whitelist", "file", "-f", "concat", "-safe", "0", "-i",
                                         list.native(), "-c", "copy", "-f", "mp4", "-y", output.native()},
                                .stdout_mode = platform::Stdio::Pipe,
                                .stderr_mode = platform::Stdio::Pipe};
  auto joined = platform::run_process(join, "");
  bench::check(joined && joined->status.success(), "bare concat");
  // Reads the file the join has just written, so the order is fixed. The null muxer throws the
  // decoded audio away, leaving only the cost of decoding.
  platform::ProcessOptions validate{
      .program = ffmpeg.native(),
      .args = {"-v", "error", "-i", output.native(), "-map", "0:a:0", "-f", "null", "-"},
      .stdout_mode = platform::Stdio::Pipe,
      .stderr_mode = platform::Stdio::Pipe};
  auto valid = platform::run_process(validate, "");
  bench::check(valid && valid->status.success(), "bare validation");
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Recovery and the bare commands in alternation, so that a busy machine
// slows both alike; the fastest of each is compared.
void paired_runs() {
  const fs::path& folder = meeting();
  auto ffmpeg = audio::find_ffmpeg_executable();
  bench::check(ffmpeg.has_value(), "finding ffmpeg");
  const fs::path list = scratch().path() / "bare_list.txt";
  {
    // The inner block closes the stream, so the list is fully written before FFmpeg opens it.
    std::ofstream out(list);
    for (int i = 0; i < kCheckpoints; ++i) {
      out << audio::concat_list_line(
          fs::canonical(folder / ".checkpoints" / audio::checkpoint_file_name(static_cast<std::uint32_t>(i))).native());
    }
  }
  const fs::path output = scratch().path() / "bare.mp4";
  double recover = 1e9;
  double bare = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    // The files are deleted before a recovery, not after it, so the last round leaves the folder
    // recovered for the benchmark that follows.
    recover = std::min(recover, seconds_of([&] { recover_once(folder); }));
    bare = std::min(bare, seconds_of([&] { bare_once(*ffmpeg, list, output); }));
  }
  fs::remove(list);
  fs::remove(output);
  quorvel::print("{:<66} {:6.0f} ms\n", "recover 1 h from 120 checkpoints (fastest of 5)", recover * 1000);
  quorvel::print("{:<66} {:6.0f} ms\n", "bare concat + validation (fastest of 5)", bare * 1000);
  quorvel::print("{:<66} {:6.3f}  (target at most 1.30) {}\n", "recovery / bare commands", recover / bare,
                 recover / bare <= 1.3 ? "met" : "MISSED");
  // At the limit, 3600 s in 7.2 s gives 500x.
  const double factor = kSecondsOfAudio / recover;
  quorvel::print("{:<66} {:6.0f}x (target at least 500x) {}\n", "recovery speed / real time", factor,
                 factor >= 500 ? "met" : "MISSED");
}

void BM_RepeatedCallOnRecoveredFolder(benchmark::State& state) {
  const fs::path& folder = meeting();
  // Untimed set-up, needed only if no recovery has run on the folder yet.
  if (!fs::exists(folder / audio::kRecoveryMarkerName)) {
    bench::check(audio::recover_meeting_audio(folder.native(), 48000).has_value(), "first recovery");
  }
  for (auto _ : state) {
    auto status = audio::recover_meeting_audio(folder.native(), 48000);
    // The exact message tells the early return from a full recovery, which would also succeed; it
    // must match the text the recovery code returns.
    bench::check(status && status->message == "Recovered audio file already exists", "repeated call");
  }
}

class Reporter : public bench::TimesReporter {
 public:
  void Finalize() override {
    bench::TimesReporter::Finalize();
    // UseRealTime adds "/real_time" to the registered name, so the lookup needs the suffix. The
    // value is taken as microseconds: 1000 is the 1 ms target.
    const double repeat_us = time_of("BM_RepeatedCallOnRecoveredFolder/real_time");
    if (repeat_us > 0) {
      quorvel::print("{:<66} {:6.3f}  (target at most 1.00 ms) {}\n", "repeated call on a recovered folder, ms",
                     repeat_us / 1000.0, repeat_us <= 1000.0 ? "met" : "MISSED");
    }
  }
};

}  // namespace

BENCHMARK(BM_RepeatedCallOnRecoveredFolder)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Runs whatever benchmark filter is given, as it is not a registered benchmark.
  paired_runs();
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
