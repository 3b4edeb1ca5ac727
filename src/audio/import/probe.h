// What the import shows about a file before it imports it: the picker with
// its one "Audio Files" filter, and probe_audio_file (existence, format,
// size limit, then the duration from the container's header, or from a
// full decode when the header states no length).
//
//   auto picked = TRY(pick_audio_file(app));     // none: cancelled
//   AudioFileInfo info = TRY(probe_audio_file(*picked));
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "audio/decoder/decoder.h"
#include "audio/import_recovery_records.h"
#include "base/result.h"
#include "framework/app.h"

namespace quorvel::audio {

// The supported audio formats, in the order of the picker's filter and of
// the unsupported-format message.
inline constexpr std::array<std::string_view, 10> kSupportedAudioFormats = {
    "mp4", "m4a", "wav", "mp3", "flac", "ogg", "aac", "mkv", "webm", "wma"};

// 20 GiB; a file of exactly this size is accepted.
inline constexpr std::uint64_t kMaxImportFileBytes = 20ULL << 30;

// Blocks until the user closes the dialog: run it on a blocking worker.
Result<std::optional<std::filesystem::path>> pick_audio_file(const framework::AppHandle& app);

// `decode` is the fallback's limit of a conversion by ffmpeg.
Result<AudioFileInfo> probe_audio_file(const std::filesystem::path& path, DecodeOptions decode = {});

}  // namespace quorvel::audio
