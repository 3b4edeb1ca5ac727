// The checkpoint command cleanup_checkpoints, and the building blocks with
// which the audio recovery checks and publishes a rebuilt "audio.mp4": the
// checkpoint file selection, the emptiness test, validation by FFmpeg, the
// success status and the publication through a backup.
//
//   if (!is_nonempty_file(rebuilt)) ...
//   TRY(validate_audio_with_ffmpeg(rebuilt));
//   TRY(publish_recovered_audio(rebuilt, folder / "audio.mp4"));
//   auto status = TRY(recovery_success_status(folder / "audio.mp4", "..."));
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "audio/encode.h"
#include "audio/import_recovery_records.h"
#include "base/result.h"
#include "framework/app.h"
#include "platform/paths.h"

namespace quorvel::audio {

// Checkpoint files are named "audio_chunk_<number>.mp4".
inline constexpr std::string_view kChunkPrefix = "audio_chunk_";

inline constexpr const char* kRecoveredAudioBackupExtension = "mp4.pre-recovery";
inline constexpr std::size_t kValidationErrorChars = 500;
// How validate_audio_with_ffmpeg's error begins when FFmpeg ran and found
// the file unusable (rather than not running at all).
inline constexpr std::string_view kValidationFailedPrefix = "Recovered audio validation failed: ";

// Deletes "<meetingFolder>/.checkpoints" with its contents, but only for a
// meeting folder inside the recordings folder, the stored save_folder or the
// application data folder, and never through a ".checkpoints" that is a
// link. Nothing to delete is success.
Status cleanup_checkpoints(framework::AppHandle app, std::string meeting_folder);
Status cleanup_checkpoints_with(const framework::AppHandle& app, std::string_view meeting_folder,
                                const platform::Paths& paths);

// Whether `path` itself is a symbolic link (not followed). A ".checkpoints"
// or a checkpoint file that is a link could lead a delete, a join or a
// published file outside the meeting folder, so the writers refuse it.
bool is_link(const std::filesystem::path& path);

// The entries named "audio_chunk_*" with the extension "mp4" (exactly), in
// their incoming order.
std::vector<std::filesystem::path> collect_checkpoint_chunk_files(std::vector<std::filesystem::path> entries);

// A file (not a directory, not a link) with at least one byte.
bool is_nonempty_file(const std::filesystem::path& path);

// FFmpeg decodes the first audio stream to nothing with exit status 0. The
// error carries the first 500 characters of FFmpeg's standard error.
Status validate_audio_with_ffmpeg(const std::filesystem::path& path,
                                  std::chrono::milliseconds limit = kDefaultFfmpegRunLimit);

// Status "success" with the path, no chunks and no duration.
Result<RecoveryStatus> recovery_success_status(const std::filesystem::path& audio_file, std::string message);

// Moves `rebuilt` to `target`. An existing target is first kept as
// "<stem>.mp4.pre-recovery" and put back when the move fails; an existing
// backup refuses the publication before anything moves.
Status publish_recovered_audio(const std::filesystem::path& rebuilt, const std::filesystem::path& target);

}  // namespace quorvel::audio
