// Decoding imported audio on one core: a 10-minute 48 kHz stereo AAC file
// decoded beside `ffmpeg -threads 1 -v error -i F -f null -` (target: at
// most 1.5x its time), and the memory a 3-hour 48 kHz mono WAV (about 1 GB,
// made and removed here) adds while it is decoded for its duration (target:
// less than 50 MB).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "audio/decoder/decoder.h"
#include "audio/ffmpeg.h"
#include "../bench_support.h"
#include "base/format.h"
#include "platform/process.h"

namespace {
namespace fs = std::filesystem;
using namespace quorvel;

// Created on first use and removed when static objects are destroyed at exit, which also happens
// when check ends the run through std::exit.
const quorvel::bench::Folder& folder() {
  static quorvel::bench::Folder dir;
  return dir;
}

// Encodes the file once, on the first call, and hands both AAC benchmarks the same path. They call
// it before their loops, so the encoding is not timed. A sine and a noise source, one channel
// each, are merged to make the stereo input.
const fs::path& aac_file() {
  static const fs::path path = [] {
    fs::path file = folder().path() / "ten_minutes.m4a";
    std::string command = quorvel::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=600' -f lavfi -i "
        "'anoisesrc=sample_rate=48000:amplitude=0.05:duration=600' -filter_complex "
        "'[0][1]amerge=inputs=2' -ac 2 -c:a aac -b:a 192k '{}'",
        file.native());
    quorvel::bench::check(std::system(command.c_str()) == 0, "making the AAC file");
    return file;
  }();
  return path;
}

void BM_DecodeAac10Min(benchmark::State& state) {
  const fs::path& file = aac_file();
  for (auto _ : state) {
    // The source lasts 600 seconds; accepting anything above 599 leaves room for small differences
    // in length while still catching a decode that stopped early.
    auto decoded = audio::decode_audio_file(file);
    quorvel::bench::check(decoded && decoded->duration_seconds > 599, "decoding");
  }
}
// UseRealTime and Iterations(1) become part of the reported name, as "/iterations:1/real_time".
// Finalize looks the times up by that full name, so a change here must be repeated there or the
// ratio is not printed.
BENCHMARK(BM_DecodeAac10Min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_FfmpegNullAac10Min(benchmark::State& state) {
  const fs::path& file = aac_file();
  auto ffmpeg = audio::find_ffmpeg_executable();
  quorvel::bench::check(ffmpeg.has_value(), "finding ffmpeg");
  for (auto _ : state) {
    // The work happens in a child process, so only wall time can measure it. The null output
    // discards the decoded samples.
    platform::ProcessOptions options{.program = ffmpeg->native(),
                                     .args = {"-threads", "1", "-v", "error", "-i", file.native(), "-f", "null", "-"}};
    auto run = platform::run_process(options, "");
    quorvel::bench::check(run && run->status.success(), "ffmpeg -f null");
  }
}
BENCHMARK(BM_FfmpegNullAac10Min)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A 16-bit mono WAV of `seconds` of low noise, written in 1 MiB blocks.
void write_wav(const fs::path& path, std::uint64_t seconds) {
  const std::uint32_t rate = 48000;
  // The header stores sizes in 32 bits, so the length must stay below about 44,739 seconds. Three
  // hours come to 1,036,800,000 bytes, which fits.
  const std::uint64_t data = seconds * rate * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size counts everything after its own field: 36 more header bytes, then the samples.
  u32(static_cast<std::uint32_t>(36 + data));
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(static_cast<std::uint32_t>(data));
  std::string block(1 << 20, '\0');
  std::uint32_t x = 1;
  for (std::size_t i = 0; i < block.size(); i += 2) {
    x = x * 1664525u + 1013904223u;
    // The shifted value is 0 to 65535, so the remainder is never negative and samples lie between
    // -1000 and 999. The first x is 1015568748, which shifts to 15496 and gives 496.
    std::int16_t s = static_cast<std::int16_t>(static_cast<std::int32_t>(x >> 16) % 2000 - 1000);
    std::memcpy(block.data() + i, &s, 2);
  }
  // The same block is written repeatedly, so memory use stays at 1 MiB whatever the length. The
  // last write is cut to what remains, 806,912 bytes for three hours.
  for (std::uint64_t written = 0; written < data; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), data - written)));
  }
}

void BM_ThreeHourWavMemory(benchmark::State& state) {
  quorvel::bench::Folder dir;
  const fs::path file = dir.path() / "three_hours.wav";
  write_wav(file, 3 * 3600);
  for (auto _ : state) {
    // Resets the peak so that VmHWM is this decode's own.
    std::ofstream("/proc/self/clear_refs") << "5";
    // Read after the peak is reset and before decoding, so the difference below is the decode's
    // peak above the memory already in use.
    const double before = quorvel::bench::rss_mb("VmRSS:");
    auto decoded = audio::decode_audio_file(file);
    quorvel::bench::check(decoded && decoded->duration_seconds > 10799, "decoding the 3-hour WAV");
    state.counters["rss_growth_mb"] = quorvel::bench::rss_mb("VmHWM:") - before;
    state.counters["duration_s"] = decoded->duration_seconds;
  }
}
BENCHMARK(BM_ThreeHourWavMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class Reporter : public quorvel::bench::TimesReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto found = run.counters.find("rss_growth_mb");
      // Only the WAV benchmark sets this counter, so other runs leave the stored growth alone.
      if (found != run.counters.end()) growth_ = found->second.value;
    }
    TimesReporter::ReportRuns(runs);
  }
  void Finalize() override {
    TimesReporter::Finalize();
    print_ratio("10-minute AAC: decode_audio_file / ffmpeg -threads 1 -f null", "BM_DecodeAac10Min/iterations:1/real_time",
                "BM_FfmpegNullAac10Min/iterations:1/real_time", 1.5);
    if (growth_ >= 0) {
      quorvel::print("{:<66} {:6.1f}  (target below 50 MB) {}\n", "3-hour 48 kHz mono WAV: RSS growth (MB)", growth_,
                     growth_ < 50 ? "met" : "MISSED");
    }
  }

 private:
  // Negative means the WAV benchmark did not run; zero is a valid measurement and is still
  // printed.
  double growth_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  // One core, as the targets are stated.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  // Set before anything runs, because threads and child processes inherit the affinity: the ffmpeg
  // being compared is then held to the same core as the decoder.
  sched_setaffinity(0, sizeof one, &one);
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
