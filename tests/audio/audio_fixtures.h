// Small audio files made at test time by the real ffmpeg (lavfi sources),
// once per test program, and a guard that points the FFmpeg cache at the
// real program again when a test is done with a stand-in or with none.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "audio/ffmpeg.h"
#include "audio/recording/incremental_saver.h"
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

// The file's duration in seconds by ffprobe; -1 when it cannot tell.
inline double probe_duration_seconds(const std::filesystem::path& file) {
  std::string quoted = "'";
  for (char c : file.native()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  return out.empty() ? -1 : std::stod(out);
}

// Restores the real ffmpeg in the cache when the test ends.
struct RealFfmpegAfter {
  ~RealFfmpegAfter() { audio::testing::set_cached_ffmpeg_path(audio::find_ffmpeg_executable()); }
};

}  // namespace quorvel::audio::testing
