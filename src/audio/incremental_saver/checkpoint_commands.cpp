/*
 * Removes a meeting's checkpoint folder, and provides the tests and the final move for a rebuilt
 * audio file. A removal passes the argument check, the existence test and the link and root tests
 * before anything is deleted. Publication does not inspect the rebuilt file itself, so the
 * emptiness test and the FFmpeg validation have to run before it. Failures come back as error
 * text.
 */
#include "audio/incremental_saver/checkpoint_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/ffmpeg.h"
#include "audio/incremental_saver/replace_with_backup.h"
#include "audio/recording/meeting_folder.h"
#include "base/log.h"
#include "base/unicode.h"
#include "platform/os_error.h"
#include "vorlis_sync/folder_confinement.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kCheckpointCommandsTarget = "app_lib::audio::incremental_saver";
constexpr const char* kOutsideRecordings = "the folder lies outside the recordings folder";

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  // Counts characters rather than bytes, so the cut does not split a multi-byte character: with a
  // count of 1, a text starting with "é" yields two bytes.
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) unicode::next_char(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace

Status cleanup_checkpoints(framework::AppHandle app, std::string meeting_folder) {
  return cleanup_checkpoints_with(app, meeting_folder, platform::system_paths());
}

Status cleanup_checkpoints_with(const framework::AppHandle& app, std::string_view meeting_folder,
                                const platform::Paths& paths) {
  if (auto checked = platform::check_path_argument(meeting_folder); !checked) {
    return Errf("Failed to remove checkpoints directory: {}", checked.error());
  }
  log::info(kCheckpointCommandsTarget, "Cleaning up checkpoints for folder: {}", meeting_folder);
  const fs::path folder{std::string(meeting_folder)};
  const fs::path checkpoints = folder / kCheckpointsFolderName;
  std::error_code ec;
  // The link itself is examined, so a dangling ".checkpoints" link counts as existing and reaches
  // the refusal below instead of passing as nothing to clean up.
  const fs::file_status status = fs::symlink_status(checkpoints, ec);
  if (!fs::exists(status)) {
    log::info(kCheckpointCommandsTarget, "No checkpoints directory to clean up");
    return Ok();
  }
  // A recursive delete only inside our own folders, and never through a
  // link that could point anywhere else.
  if (is_link(checkpoints) || !vorlis_sync::folder_inside_roots(folder, vorlis_sync::removable_folder_roots(app, paths))) {
    log::warn(kCheckpointCommandsTarget, "Refused to remove checkpoints outside the recordings folder: {}",
              platform::path_text_lossy(checkpoints));
    return Errf("Failed to remove checkpoints directory: {}", kOutsideRecordings);
  }
  fs::remove_all(checkpoints, ec);
  if (ec) return Errf("Failed to remove checkpoints directory: {}", platform::os_error_text(ec));
  log::info(kCheckpointCommandsTarget, "Successfully cleaned up checkpoints directory");
  return Ok();
}

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

std::vector<fs::path> collect_checkpoint_chunk_files(std::vector<fs::path> entries) {
  std::vector<fs::path> kept;
  for (auto& entry : entries) {
    // The comparison is exact: "audio_chunk_3.MP4" and "audio_chunk_3.mp4.tmp" are dropped. The
    // part after the prefix is not checked, so "audio_chunk_x.mp4" is kept.
    if (entry.extension().native() != ".mp4") continue;
    const std::string name = platform::path_text_lossy(entry.filename());
    if (name.size() < kChunkPrefix.size() || !name.starts_with(kChunkPrefix)) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

bool is_nonempty_file(const fs::path& path) {
  // lstat describes a link instead of its target, so a link to a full file still answers false, as
  // does a path that cannot be queried.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && st.st_size > 0;
}

Status validate_audio_with_ffmpeg(const fs::path& path, std::chrono::milliseconds limit) {
  auto ffmpeg = cached_ffmpeg_path();
  if (!ffmpeg) return Err("FFmpeg not found. Please install FFmpeg to recover audio.");
  if (!unicode::is_valid_utf8(path.native())) return Err("Invalid recovered audio path");
  // An absolute input is never read as a protocol or an option.
  std::error_code ec;
  fs::path input = fs::absolute(path, ec);
  if (ec) input = path;
  // Mapping "0:a:0" makes FFmpeg fail on a file without an audio stream, and "-v error" limits its
  // log to errors, which keeps the excerpt quoted below to the point.
  auto run = run_ffmpeg(*ffmpeg, {"-v", "error", "-i", input.native(), "-map", "0:a:0", "-f", "null", "-"}, "",
                        limit);
  if (!run) return Errf("Failed to validate recovered audio: {}", run.error());
  if (run->timed_out) return Errf("Failed to validate recovered audio: timed out after {} ms", limit.count());
  // Only this failure carries kValidationFailedPrefix; a missing FFmpeg, a failed start or a
  // timeout has another text, so a caller can tell an unusable file from a check that did not
  // finish.
  if (!run->status.success()) {
    return Errf("{}{}", kValidationFailedPrefix, first_chars(ffmpeg_error_text(*run), kValidationErrorChars));
  }
  return Ok();
}

Result<RecoveryStatus> recovery_success_status(const fs::path& audio_file, std::string message) {
  if (!unicode::is_valid_utf8(audio_file.native())) return Err("Invalid output path");
  return RecoveryStatus{"success", 0, 0.0, audio_file.native(), std::move(message)};
}

Status publish_recovered_audio(const fs::path& rebuilt, const fs::path& target) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    if (auto moved = rename_file(rebuilt, target); !moved) {
      return Errf("Failed to publish recovered audio: {}", moved.error());
    }
    return Ok();
  }
  fs::path backup = target;
  // Replaces the last extension only: "audio.mp4" becomes "audio.mp4.pre-recovery" in the same
  // folder.
  backup.replace_extension(kRecoveredAudioBackupExtension);
  // Tested before any rename, because a leftover backup may be the sole copy of earlier audio and
  // its name is needed for the current file.
  if (fs::exists(fs::symlink_status(backup, ec))) {
    return Errf("A previous audio recovery backup still exists at {}", platform::path_text_lossy(backup));
  }
  auto replaced = replace_with_backup(rebuilt, target, backup);
  if (!replaced) {
    const ReplaceFailure& failure = replaced.error();
    switch (failure.step) {
      case ReplaceFailure::Step::KeepOld:
        return Errf("Failed to preserve the existing audio file: {}", failure.error);
      case ReplaceFailure::Step::PutNewAndRestore:
        return Errf("Failed to publish recovered audio ({}) and restore the previous file ({})", failure.error,
                    failure.restore_error);
      // The old file is back at the target here, so the plain publish error after the switch is
      // enough.
      case ReplaceFailure::Step::PutNew:
        break;
    }
    return Errf("Failed to publish recovered audio: {}", failure.error);
  }
  // A text inside the successful result means the new file is in place but the backup could not be
  // deleted. That is only logged, yet while the backup remains, the next publication over this
  // target stops at the backup check above.
  if (*replaced)
    log::warn(kCheckpointCommandsTarget, "Recovered audio published, but backup cleanup failed: {}", **replaced);
  return Ok();
}

}  // namespace quorvel::audio
