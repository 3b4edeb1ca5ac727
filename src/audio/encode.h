// Encoding raw samples into an MP4 (AAC-LC, 192 kbit/s, movie header first)
// with the ffmpeg program, which reads them on its standard input.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process.h"

namespace quorvel::audio {

// How long one FFmpeg run may take before it is killed.
inline constexpr std::chrono::milliseconds kDefaultFfmpegRunLimit{600'000};

// Runs FFmpeg (a path from cached_ffmpeg_path) with `args`, feeding `input`
// on its standard input (none when empty) while both outputs are collected;
// a run past `limit` is killed and reaped (timed_out set).
Result<platform::ProcessOutput> run_ffmpeg(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                                           std::string_view input, std::chrono::milliseconds limit);

// Standard error as text, invalid UTF-8 replaced.
std::string ffmpeg_error_text(const platform::ProcessOutput& output);

// The name FFmpeg writes to before a successful run renames it to the
// target: "<target>.part".
std::filesystem::path partial_output_path(const std::filesystem::path& target);

// `bytes`: 32-bit float little-endian samples, interleaved by channel. The
// output appears only complete: FFmpeg writes "<output>.part", which is
// renamed over `output` after exit status 0 and removed after a failure.
Status encode_samples_to_mp4(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels,
                             const std::filesystem::path& output,
                             std::chrono::milliseconds limit = kDefaultFfmpegRunLimit);

// The same for the samples of the raw file `raw` (same byte form), which
// FFmpeg reads itself, so a long stretch is never held in memory.
Status encode_raw_file_to_mp4(const std::filesystem::path& raw, std::uint32_t sample_rate, std::uint16_t channels,
                              const std::filesystem::path& output,
                              std::chrono::milliseconds limit = kDefaultFfmpegRunLimit);

}  // namespace quorvel::audio
