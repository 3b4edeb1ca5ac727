// A checkpoint writer in a meeting folder over the real encoder, one
// checkpoint a second: for tests of what the joined checkpoints hold.
#pragma once

#include <cstdint>
#include <filesystem>

#include "audio/ffmpeg.h"
#include "audio/recording/incremental_saver.h"

namespace quorvel::audio::testing {

inline Result<IncrementalAudioSaver> saver_with_real_encoder(const std::filesystem::path& folder, std::uint32_t rate) {
  auto real = find_ffmpeg_executable();
  if (!real) return Err("ffmpeg is needed");
  set_cached_ffmpeg_path(real);
  std::filesystem::create_directories(folder / ".checkpoints");
  return create_incremental_saver(folder, rate, {.checkpoint_seconds = 1});
}

}  // namespace quorvel::audio::testing
