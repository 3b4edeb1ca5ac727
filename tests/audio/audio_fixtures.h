// Small audio files made at test time by the real ffmpeg (lavfi sources),
// once per test program, and a guard that points the FFmpeg cache at the
// real program again when a test is done with a stand-in or with none;
// a saved file's duration by ffprobe, and the meeting folder a run made.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "audio/ffmpeg.h"
#include "audio/recording/incremental_saver.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace quorvel::audio::testing {

// name -> the ffmpeg arguments after the lavfi input.
inline const std::map<std::string, std::string>& audio_fixture_recipes() {
  static const std::map<std::string, std::string> recipes = {
      {"stereo44.wav", "-i sine=frequency=440:sample_rate=44100:duration=1.5 -ac 2"},
      {"mono48.wav", "-i sine=frequency=440:sample_rate=48000:duration=1"},
      {"adpcm.wav", "-i sine=sample_rate=44100:duration=1 -ac 2 -c:a adpcm_ms"},
      {"tone.mp3", "-i sine=sample_rate=44100:duration=1 -ac 2"},
      {"tone.flac", "-i sine=sample_rate=44100:duration=1 -ac 2"},
      {"tone.ogg", "-i sine=sample_rate=44100:duration=1 -ac 2 -c:a libvorbis"},
      {"tone.m4a", "-i sine=sample_rate=44100:duration=1 -ac 2 -c:a aac"},
      {"tone.aac", "-i sine=sample_rate=44100:duration=1 -ac 2 -c:a aac -f adts"},
      {"tone.webm", "-i sine=sample_rate=48000:duration=1 -ac 2 -c:a libopus"},
      {"tone.mkv", "-i sine=sample_rate=44100:duration=1 -ac 2 -c:a flac"},
      {"tone.wma", "-i sine=sample_rate=44100:duration=1 -ac 2 -c:a wmav2"},
      {"header_only.wav", "-i anullsrc=sample_rate=8000 -t 0"},
  };
  return recipes;
}

// The folder of every fixture; made on first use.
inline const std::filesystem::path& audio_fixtures() {
  static std::unique_ptr<quorvel::testing::TempDir> dir = [] {
    auto made = std::make_unique<quorvel::testing::TempDir>("audio-fixtures");
    for (const auto& [name, recipe] : audio_fixture_recipes()) {
      std::string command = "ffmpeg -nostdin -v error -y -f lavfi " + recipe + " '" + (made->path() / name).native() +
                            "' 2>&1";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return made;
  }();
  return dir->path();
}

inline std::filesystem::path audio_fixture(const std::string& name) { return audio_fixtures() / name; }

// "<folder>/.checkpoints" with checkpoints 0 .. count-1, each a copy of
// the 1 s AAC fixture: a join copies streams, so only the count matters.
inline void add_checkpoint_sequence(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder / ".checkpoints");
  for (int i = 0; i < count; ++i) {
    std::filesystem::copy_file(audio_fixture("tone.m4a"),
                               folder / ".checkpoints" / checkpoint_file_name(static_cast<std::uint32_t>(i)));
  }
}

// "<folder>/.checkpoints" with checkpoints 0 .. count-1 whose bytes are no
// audio, for commands that look only at names and places; answers `folder`.
inline std::filesystem::path with_placeholder_checkpoints(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder / ".checkpoints");
  for (int i = 0; i < count; ++i) {
    std::ofstream(folder / ".checkpoints" / checkpoint_file_name(static_cast<std::uint32_t>(i))) << "aac";
  }
  return folder;
}

// A media file's duration in seconds as ffprobe reads it from the
// container; -1 when ffprobe cannot tell.
inline double probe_duration_seconds(const std::filesystem::path& file) {
  platform::ProcessOptions options{.program = "ffprobe",
                                   .args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                            "default=noprint_wrappers=1:nokey=1", file.native()},
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
  auto out = platform::run_process(options, "", std::chrono::seconds(60));
  if (!out || out->status.code() != 0) return -1;
  const char* text = out->stdout_text.c_str();
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  return end == text ? -1 : seconds;
}

// Seconds of audio a player gets from `file`: every sample the real ffmpeg
// decodes from its first audio track (mono, 48 kHz), counted; -1 when the
// file cannot be played through without an error.
inline double decoded_seconds(const std::filesystem::path& file) {
  platform::ProcessOptions options{.program = "ffmpeg",
                                   .args = {"-nostdin", "-v", "error", "-i", file.native(), "-map", "0:a:0", "-f",
                                            "f32le", "-ac", "1", "-ar", "48000", "-"},
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
  auto out = platform::run_process(options, "", std::chrono::seconds(120));
  if (!out || out->status.code() != 0 || !out->stderr_text.empty()) return -1;
  return static_cast<double>(out->stdout_text.size() / sizeof(float)) / 48000.0;
}

// The first entry of `folder` whose name starts with `prefix` (and ends
// with `suffix`), or none: a meeting folder under the recordings folder, say.
inline std::optional<std::filesystem::path> first_entry(const std::filesystem::path& folder, const std::string& prefix,
                                                        const std::string& suffix = "") {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(suffix)) return it->path();
  }
  return std::nullopt;
}

// Restores the real ffmpeg in the cache when the test ends.
struct RealFfmpegAfter {
  ~RealFfmpegAfter() { audio::testing::set_cached_ffmpeg_path(audio::find_ffmpeg_executable()); }
};

}  // namespace quorvel::audio::testing
