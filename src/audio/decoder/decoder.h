// Decoding an audio file the user chose (an import, or a probe whose
// container states no length) with FFmpeg's libraries, in process: MP4/M4A,
// WAV (PCM, ADPCM), Ogg Vorbis, MP3, FLAC and ADTS AAC. WebM, Matroska and
// WMA files are first converted by the ffmpeg program into a temporary WAV
// beside the input (".brannoc_decode_XXXXXX.wav"), removed on every way out.
//
//   auto decoded = TRY(decode_audio_file(path, [&](std::uint32_t pct, const std::string& msg) { ... }));
//   decoded.duration_seconds, decoded.sample_rate, decoded.channels
//
// Frames are counted as the file streams by; the samples themselves are
// kept only when asked (keep_samples), so a 3-hour file costs no memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audio/encode.h"
#include "base/result.h"

namespace quorvel::audio {

struct DecodedAudio {
  // Interleaved, full scale at -1.0 and +1.0; empty unless keep_samples.
  std::vector<float> samples;
  // Every decoded sample of the track (all channels), kept or not.
  std::uint64_t sample_count = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // (sample_count / channels, integer division) / sample_rate.
  double duration_seconds = 0.0;
};

// A percentage (0 to 100) and a message for the user.
using DecodeProgress = std::function<void(std::uint32_t percentage, const std::string& message)>;

struct DecodeOptions {
  bool keep_samples = false;
  // Limit of the ffmpeg conversion run.
  std::chrono::milliseconds ffmpeg_limit = kDefaultFfmpegRunLimit;
};

// Extensions (lower case) that go through the ffmpeg program first.
bool needs_ffmpeg_conversion(const std::filesystem::path& path);

// Blocks until the whole file is decoded. A damaged packet is skipped with
// a warning; a read error other than the end of the file ends the decode
// with a warning, keeping what was decoded.
Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path, DecodeProgress progress = {},
                                       DecodeOptions options = {});

// The audio a file holds, read from it rather than from what its header
// states: the first audio track's frames (samples per channel), summed over
// the packets that are in the file whole, each as long as it decodes to (its
// duration, at most the codec's fixed frame). A packet the container marks
// as discarded (an encoder's priming) does not count; one cut short by the
// end of the file ends the count. Nothing is decoded, so an hour of AAC
// takes a small fraction of a second.
struct StoredAudio {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  double seconds() const { return sample_rate ? static_cast<double>(frames) / sample_rate : 0.0; }
};
Result<StoredAudio> measure_stored_audio(const std::filesystem::path& path);

}  // namespace quorvel::audio
