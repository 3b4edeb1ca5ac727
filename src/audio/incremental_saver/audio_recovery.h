// Rebuilding "audio.mp4" of a meeting folder whose recording was cut short:
// the checkpoints are checked for an unbroken sequence, joined by FFmpeg
// without re-encoding into a temporary file, validated and moved into place
// through a backup; the marker ".audio-recovery-complete" then makes the
// next call a no-op that reads only file metadata.
//
//   auto status = TRY(recover_meeting_audio(folder_text, 48000));
//   if (status.status == "success") ... *status.audio_file_path
//
// Holds no lock on the folder: two runs keep their temporary files apart
// through their run identifiers only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/encode.h"
#include "audio/import_recovery_records.h"
#include "base/result.h"
#include "framework/app.h"
#include "platform/paths.h"

namespace quorvel::audio {

inline constexpr const char* kRecoveryMarkerName = ".audio-recovery-complete";
inline constexpr std::string_view kRecoveryMarkerContent = "v1";
inline constexpr const char* kOutsideRecordingsFolderError =
    "Could not access the recording folder: the folder lies outside the recordings folder";
inline constexpr const char* kLinkedCheckpointsError =
    "Could not access the recording folder: the checkpoints are a link";

struct AudioRecoverySettings {
  // Limit of each FFmpeg run (the join and each validation).
  std::chrono::milliseconds ffmpeg_limit = kDefaultFfmpegRunLimit;
};

// Answers a status (also for the "failed" outcomes of the join) or fails
// with kLinkedCheckpointsError for a linked ".checkpoints" or checkpoint
// file (before anything is written), the text of a file-system step, a missing FFmpeg or an existing
// audio file that does not validate. `sample_rate` has no effect: the join
// keeps the checkpoints' own encoding.
Result<RecoveryStatus> recover_meeting_audio(std::string_view folder, std::uint32_t sample_rate,
                                             const AudioRecoverySettings& settings = {});

// Whether "<folder>/.checkpoints" holds any entry ending in ".mp4" (any
// name); false when there is no such folder.
Result<bool> has_checkpoint_files(std::string_view folder);

// The checkpoint files in the order of their numbers ("audio_chunk_N.mp4",
// N decimal); names without a number that fits 64 bits come last, ties in
// byte order of the names.
void sort_checkpoint_files(std::vector<std::filesystem::path>& files);

// A fresh random UUID as 32 lower-case hexadecimal digits.
std::string new_recovery_run_id();

// True when `folder` may be written by a recovery: its canonical path lies
// inside the recordings folder, the stored save_folder or the application
// data folder. Logs a warning when it does not.
bool recovery_folder_allowed(const framework::AppHandle& app, const platform::Paths& paths,
                             const std::filesystem::path& folder);

// IPC: has_audio_checkpoints (read-only, any folder).
Result<bool> has_audio_checkpoints(std::string meeting_folder);

// IPC: recover_audio_from_checkpoints. An existing folder outside the
// recordings folders is refused before anything is read or written.
Result<RecoveryStatus> recover_audio_from_checkpoints(framework::AppHandle app, std::string meeting_folder,
                                                      std::uint32_t sample_rate);
Result<RecoveryStatus> recover_audio_from_checkpoints_with(const framework::AppHandle& app,
                                                           const platform::Paths& paths,
                                                           std::string_view meeting_folder,
                                                           std::uint32_t sample_rate);

}  // namespace quorvel::audio
