// A media file's duration as ffprobe reads it from the container, for the
// tests that judge saved audio; -1 when ffprobe cannot tell.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process.h"

namespace quorvel::audio::testing {

inline double ffprobe_duration(const std::filesystem::path& file) {
  platform::ProcessOptions options{.program = "ffprobe",
                                   .args = {"-v", "error", "-show_entries", "format=duration", "-of",
                                            "default=noprint_wrappers=1:nokey=1", file.native()},
                                   .stdout_mode = platform::Stdio::Pipe,
                                   .stderr_mode = platform::Stdio::Pipe};
  auto out = platform::run_process(options, "", std::chrono::seconds(60));
  if (!out || out->status.code() != 0) return -1;
  return std::stod(out->stdout_text);
}

}  // namespace quorvel::audio::testing
