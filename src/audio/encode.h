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

// " (No space left on device)" when FFmpeg's standard error names a cause a
// user can act on, in the system's own words; else empty. A failed run's
// error ends with it, so it stays one line whatever FFmpeg wrote.
std::string ffmpeg_failure_cause(std::string_view err_text);

// The end of FFmpeg's standard error for a log line: its last few lines
// (where FFmpeg says what went wrong, after its banner and progress), joined
// with " | " and bounded in length.
std::string ffmpeg_error_excerpt(std::string_view err_text);

// Whether `file` holds `frames` frames of audio at `sample_rate`, within
// one AAC frame, as read from the file itself (measure_stored_audio). The
// error says what it holds instead. Answers the frames it holds.
Result<std::uint64_t> check_holds_audio(const std::filesystem::path& file, std::uint64_t frames,
                                        std::uint32_t sample_rate);

// The name FFmpeg writes to before a successful run renames it to the
// target: "<target>.part".
std::filesystem::path partial_output_path(const std::filesystem::path& target);

// `bytes`: 32-bit float little-endian samples, interleaved by channel. The
// output appears only complete: FFmpeg writes "<output>.part", which is
// renamed over `output` once it holds the audio given (check_holds_audio;
// FFmpeg can exit 0 without its file's trailer on a full disk) and removed
// after a failure. Answers the frames the file holds.
Result<std::uint64_t> encode_samples_to_mp4(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels,
                                            const std::filesystem::path& output,
                                            std::chrono::milliseconds limit = kDefaultFfmpegRunLimit);

// The same for the samples of the raw file `raw` (same byte form), which
// FFmpeg reads itself, so a long stretch is never held in memory.
Result<std::uint64_t> encode_raw_file_to_mp4(const std::filesystem::path& raw, std::uint32_t sample_rate,
                                             std::uint16_t channels, const std::filesystem::path& output,
                                             std::chrono::milliseconds limit = kDefaultFfmpegRunLimit);

// Samples per AAC-LC frame.
inline constexpr std::uint32_t kAacFrameSamples = 1024;

// Which encoded frames a piece of a longer recording keeps. An AAC encoder
// starts with one frame of priming and pads its last frame, so pieces
// encoded on their own and joined without re-encoding would carry that
// silence at every joint. A piece is therefore encoded with audio of its
// neighbours before and after it, and only the frames of its own samples
// are kept, with no edit list: the kept frames of consecutive pieces join
// into one gapless stream.
struct KeptFrames {
  // Frames dropped at the start: the priming frame and the lead-in.
  std::uint64_t skip = 1;
  // Frames kept after those; none: every remaining frame.
  std::optional<std::uint64_t> count;
};

// encode_samples_to_mp4 and encode_raw_file_to_mp4 for a piece: the frames
// outside `keep` are dropped before they are written.
Result<std::uint64_t> encode_samples_to_mp4(std::string_view bytes, std::uint32_t sample_rate, std::uint16_t channels,
                                            const std::filesystem::path& output, const KeptFrames& keep,
                                            std::chrono::milliseconds limit = kDefaultFfmpegRunLimit);
Result<std::uint64_t> encode_raw_file_to_mp4(const std::filesystem::path& raw, std::uint32_t sample_rate,
                                             std::uint16_t channels, const std::filesystem::path& output,
                                             const KeptFrames& keep,
                                             std::chrono::milliseconds limit = kDefaultFfmpegRunLimit);

}  // namespace quorvel::audio
