/*
 * Rebuilds a meeting's "audio.mp4" from the checkpoints a recording left behind. The command
 * functions check the path and its place, then recover_meeting_audio settles a half-done
 * publication, accepts audio that is already finished, or else sorts, checks and joins the
 * checkpoints under a temporary name. What one run knows of another is on disk: the audio, its
 * backup and a marker, which is written only after the audio passed validation. A join that fails
 * is reported as a "failed" status, while trouble with reading or preparing the files is mostly an
 * error.
 */
#include "audio/incremental_saver/audio_recovery.h"

#include <algorithm>
#include <system_error>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "audio/ffmpeg.h"
#include "audio/incremental_saver/checkpoint_commands.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/meeting_folder.h"
#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/file_writer.h"
#include "platform/os_error.h"
#include "vorlis_sync/folder_confinement.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
// The same target as the checkpoint writer's, so both appear together in a filtered log.
constexpr const char* kAudioRecoveryTarget = "app_lib::audio::incremental_saver";
// Matches the default of IncrementalSaverSettings::checkpoint_seconds; it serves only for the
// estimate shown to the user.
constexpr double kSecondsPerCheckpoint = 30.0;

// Looks at the entry itself, so a link to a regular file answers false. So does an entry whose
// status cannot be read.
bool is_regular_file_nofollow(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// A dangling link counts as existing here, unlike with fs::exists on the path; an unreadable
// status counts as absent.
bool exists_nofollow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// For cleanup on paths where a more important result is already on its way to the caller; a file
// that is not there is no problem either.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes the concat list on every way out once it may have been written.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() { remove_quietly(path); }
};

Status write_marker(const fs::path& marker) { return platform::write_file_synced(marker, kRecoveryMarkerContent); }

// A link could lead the join, and the files it writes, anywhere else.
Result<RecoveryStatus> refuse_linked_checkpoints(const fs::path& link) {
  log::warn(kAudioRecoveryTarget, "Refused to recover audio through a link: {}", platform::path_text_lossy(link));
  return Err(kLinkedCheckpointsError);
}

// For failures the user should see as an answer. The initializer follows the member order of
// RecoveryStatus.
RecoveryStatus failed(std::uint32_t count, double estimate, std::string message) {
  return RecoveryStatus{"failed", count, estimate, std::nullopt, std::move(message)};
}

// The number after "audio_chunk_" when the rest of the name up to ".mp4" is
// decimal digits that fit 64 bits.
std::optional<std::uint64_t> checkpoint_number(const fs::path& file) {
  const std::string name = platform::path_text_lossy(file.filename());
  if (!name.starts_with(kChunkPrefix) || !name.ends_with(".mp4")) return std::nullopt;
  // The prefix ends in "_" and the suffix starts with ".", so the two cannot overlap and the
  // length cannot wrap below zero. "audio_chunk_012.mp4" has 19 characters: 19 - 12 - 4 leaves the
  // 3 digits "012", number 12.
  const std::string_view digits =
      std::string_view(name).substr(kChunkPrefix.size(), name.size() - kChunkPrefix.size() - 4);
  return ascii::parse_u64(digits);
}

// The places one recovery works with, all derived from `folder` at the start of
// recover_meeting_audio. Inside this namespace the plain name means this struct; the application's
// paths are written platform::Paths.
struct Paths {
  fs::path folder;
  fs::path checkpoints;
  fs::path audio;
  fs::path marker;
  fs::path backup;
};

// Steps 4 and 6 when there is nothing to join: an existing non-empty audio
// file is validated and marked, else there is nothing to recover.
Result<RecoveryStatus> existing_audio_check(const Paths& p, const char* log_line, const char* message,
                                            const AudioRecoverySettings& settings) {
  if (is_nonempty_file(p.audio)) {
    // Validation comes before the marker, because later runs accept marked audio without running
    // FFmpeg on it. An invalid file ends here with the validation's error and stays unmarked.
    TRY(validate_audio_with_ffmpeg(p.audio, settings.ffmpeg_limit));
    if (auto marked = write_marker(p.marker); !marked) {
      return Errf("Failed to mark recovered audio complete: {}", marked.error());
    }
    return recovery_success_status(p.audio, "Existing audio was validated");
  }
  // fmt::runtime is needed because the format string is a parameter; each caller's text must have
  // exactly one placeholder, for the path.
  log::info(kAudioRecoveryTarget, fmt::runtime(log_line), platform::path_text_lossy(p.checkpoints));
  return RecoveryStatus{"none", 0, 0.0, std::nullopt, message};
}

// Both "audio.mp4" and its backup: a publication stopped between putting
// the new file in place and removing the backup. Answers a status when the
// folder is done, none to go on with the join.
Result<std::optional<RecoveryStatus>> finish_interrupted_publication(const Paths& p, const std::string& run_id,
                                                                     const AudioRecoverySettings& settings) {
  if (!exists_nofollow(p.audio)) {
    // A backup without an audio file means the previous audio was moved away and nothing took its
    // place. Putting it back lets the run go on as if no publication had begun.
    if (is_regular_file_nofollow(p.backup)) {
      if (auto restored = rename_file_no_replace(p.backup, p.audio); !restored) {
        return Errf("Failed to restore the previous audio file: {}", restored.error());
      }
    }
    return std::optional<RecoveryStatus>();
  }
  // Without both regular files there is no interrupted publication to finish, and the normal
  // checks decide.
  if (!is_regular_file_nofollow(p.audio) || !is_regular_file_nofollow(p.backup)) {
    return std::optional<RecoveryStatus>();
  }
  if (auto valid = validate_audio_with_ffmpeg(p.audio, settings.ffmpeg_limit); !valid) {
    // FFmpeg missing or not running says nothing about the file: keep both.
    if (!valid.error().starts_with(kValidationFailedPrefix)) return tl::unexpected(valid.error());
    // An unusable file in place would block every later recovery: keep it
    // aside, put the previous file back and join the checkpoints again.
    const fs::path aside = p.folder / ("audio.mp4.invalid-" + run_id);
    // If the file cannot be moved aside it stays where it is, beside the backup, and the caller
    // gets the validation error; the next run meets the same state again.
    if (!rename_file_no_replace(p.audio, aside)) return tl::unexpected(valid.error());
    // The name is free now, which the no-replace rename relies on. Returning none afterwards sends
    // the caller on to the checkpoints.
    if (auto restored = rename_file_no_replace(p.backup, p.audio); !restored) {
      return Errf("Failed to restore the previous audio file: {}", restored.error());
    }
    log::warn(kAudioRecoveryTarget, "Recovered audio failed validation; kept it as {} and restored the previous file",
              platform::path_text_lossy(aside));
    return std::optional<RecoveryStatus>();
  }
  // Before the backup is removed: if the marker cannot be written, both files are still there and
  // the next run repeats this step.
  if (auto marked = write_marker(p.marker); !marked) {
    return Errf("Failed to mark recovered audio complete: {}", marked.error());
  }
  std::error_code ec;
  // fs::remove answers false without an error when the file was already gone, hence the two texts.
  // Either way the audio is valid, so this is only a warning.
  if (!fs::remove(p.backup, ec) || ec) {
    log::warn(kAudioRecoveryTarget, "Recovered audio is valid, but backup cleanup failed: {}",
              ec ? platform::os_error_text(ec) : std::string("the backup is gone"));
  }
  return std::optional<RecoveryStatus>(TRY(recovery_success_status(p.audio, "Recovered audio publication completed")));
}

}  // namespace

// Gives the temporary files of a run names of their own, so that they do not meet leftovers of
// another run. The 36-character UUID text loses its 4 dashes and becomes 32 hexadecimal digits.
std::string new_recovery_run_id() {
  // One generator per thread, as a shared one would need a lock.
  thread_local boost::uuids::random_generator generator;
  std::string text = boost::uuids::to_string(generator());
  std::erase(text, '-');
  return text;
}

// Orders by number, since by text "audio_chunk_1000.mp4" would come before "audio_chunk_999.mp4".
// Names without a usable number go last, sorted by name.
void sort_checkpoint_files(std::vector<fs::path>& files) {
  struct Keyed {
    std::optional<std::uint64_t> number;
    std::string name;
    fs::path path;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(files.size());
  for (auto& file : files) {
    // Braced initializers are evaluated from left to right, so the number and the name are read
    // before the path is moved out.
    keyed.push_back({checkpoint_number(file), platform::path_text_lossy(file.filename()), std::move(file)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.number.has_value() != b.number.has_value()) return a.number.has_value();
    // Past the check above both have a number or neither has; if they differ, both have one and
    // can be dereferenced. Equal numbers, such as 1 and 001, fall through to the name.
    if (a.number != b.number) return *a.number < *b.number;
    return a.name < b.name;
  });
  files.clear();
  for (auto& k : keyed) files.push_back(std::move(k.path));
}

// The order of the steps matters: nothing is written under the name "audio.mp4" until the joined
// file has passed its checks, and the checkpoints are not deleted here, so a failed run can be
// repeated.
Result<RecoveryStatus> recover_meeting_audio(std::string_view folder_text, std::uint32_t /*sample_rate*/,
                                             const AudioRecoverySettings& settings) {
  log::info(kAudioRecoveryTarget, "Starting audio recovery for folder: {}", folder_text);
  Paths p;
  p.folder = fs::path(std::string(folder_text));
  p.checkpoints = p.folder / kCheckpointsFolderName;
  p.audio = p.folder / "audio.mp4";
  p.marker = p.folder / kRecoveryMarkerName;
  p.backup = p.audio;
  p.backup.replace_extension(kRecoveredAudioBackupExtension);
  const std::string run_id = new_recovery_run_id();

  // Must come first: with a backup still present, the audio file may be one that no run has
  // validated yet, and the shortcut below would not look into it.
  if (auto done = TRY(finish_interrupted_publication(p, run_id, settings))) return std::move(*done);

  // Audio with its marker was validated by an earlier run, so neither the checkpoints nor FFmpeg
  // are needed.
  if (is_nonempty_file(p.audio) && is_regular_file_nofollow(p.marker)) {
    return recovery_success_status(p.audio, "Recovered audio file already exists");
  }

  // Asked before fs::status, which follows links and would describe the target instead.
  if (is_link(p.checkpoints)) return refuse_linked_checkpoints(p.checkpoints);
  std::error_code ec;
  if (!fs::exists(fs::status(p.checkpoints, ec))) {
    return existing_audio_check(p, "No checkpoints directory found at: {}", "No audio checkpoints found", settings);
  }
  fs::directory_iterator it(p.checkpoints, ec);
  if (ec) return Errf("Failed to read checkpoints directory: {}", platform::os_error_text(ec));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Errf("Failed to read a checkpoint entry: {}", platform::os_error_text(ec));
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this one, a partly read folder would pass for a complete list.
  if (ec) return Errf("Failed to read a checkpoint entry: {}", platform::os_error_text(ec));

  std::vector<fs::path> files = collect_checkpoint_chunk_files(std::move(entries));
  if (files.empty()) {
    return existing_audio_check(p, "No checkpoint files found in: {}", "No audio checkpoint files found", settings);
  }
  if (auto linked = std::find_if(files.begin(), files.end(), [](const fs::path& f) { return is_link(f); });
      linked != files.end()) {
    return refuse_linked_checkpoints(*linked);
  }
  sort_checkpoint_files(files);
  const auto n = static_cast<std::uint32_t>(files.size());
  // After sorting, position i must hold exactly the name the writer gives index i. With 000 and
  // 002 on disk, position 1 expects 001 and finds 002; a join would leave out the audio between
  // them. Duplicates such as 1 beside 001 fail the same way.
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::string expected = checkpoint_file_name(i);
    const std::string found = platform::path_text_lossy(files[i].filename());
    if (found != expected) {
      return failed(n, 0.0,
                    quorvel::format("Audio checkpoints are incomplete: expected {}, found {}", expected, found));
    }
  }
  // 4 checkpoints give 120 s; the last one usually holds less, so this tends to be a little high.
  const double estimate = n * kSecondsPerCheckpoint;
  log::info(kAudioRecoveryTarget, "Found {} checkpoint files, estimated duration: {:.2f}s", n, estimate);

  std::string list;
  for (const auto& file : files) {
    const fs::path canonical = fs::canonical(file, ec);
    if (ec) return Errf("Failed to canonicalize path: {}", platform::os_error_text(ec));
    // A line break would end the entry and let the rest of the name act as
    // a directive of its own.
    if (canonical.native().find_first_of("\r\n") != std::string::npos) {
      return Err("Failed to write concat file: path contains a line break");
    }
    list += concat_list_line(platform::path_text_lossy(canonical));
  }
  // Created before the write, so that a half-written list is removed as well. It must live until
  // FFmpeg has finished, because FFmpeg reads the list by its path.
  const RemoveOnExit concat_list{p.checkpoints / quorvel::format("concat_list_{}.txt", run_id)};
  if (auto written = platform::write_file_synced(concat_list.path, list); !written) {
    return Errf("Failed to write concat file: {}", written.error());
  }

  const auto ffmpeg = cached_ffmpeg_path();
  if (!ffmpeg) return Err("FFmpeg not found. Please install FFmpeg to recover audio.");
  log::info(kAudioRecoveryTarget, "Using FFmpeg at: \"{}\"", platform::path_text_lossy(*ffmpeg));

  // In the meeting's folder but under the run's own name, so a failed join does not touch an
  // existing "audio.mp4". This name does not end in ".mp4", hence the explicit "-f mp4" below.
  const fs::path output = p.folder / ("audio.mp4.recovering-" + run_id);
  // Only local files may be opened through the list.
  auto run = run_ffmpeg(*ffmpeg,
                        {"-protocol_whitelist", "file", "-f", "concat", "-safe", "0", "-i", concat_list.path.native(),
                         "-c", "copy", "-f", "mp4", "-y", output.native()},
                        "", settings.ffmpeg_limit);
  if (!run) {
    remove_quietly(output);
    log::error(kAudioRecoveryTarget, "Failed to run FFmpeg: {}", run.error());
    return failed(n, estimate, quorvel::format("Failed to run FFmpeg: {}", run.error()));
  }
  if (run->timed_out || !run->status.success()) {
    remove_quietly(output);
    const std::string err_text = ffmpeg_error_text(*run);
    // One line: the status and a cause the user can act on; the log keeps
    // the end of FFmpeg's own words.
    const std::string error = run->timed_out ? quorvel::format("timed out after {} ms", settings.ffmpeg_limit.count())
                                             : run->status.to_string() + ffmpeg_failure_cause(err_text);
    log::error(kAudioRecoveryTarget, "FFmpeg recovery failed: {}; stderr: {}", error, ffmpeg_error_excerpt(err_text));
    return failed(n, estimate, quorvel::format("FFmpeg failed: {}", error));
  }

  // An exit status of success does not prove there is output; this cheap check comes before the
  // validation, which runs FFmpeg again.
  if (!is_nonempty_file(output)) {
    remove_quietly(output);
    return failed(n, estimate, "FFmpeg produced an empty recovered audio file");
  }
  if (auto valid = validate_audio_with_ffmpeg(output, settings.ffmpeg_limit); !valid) {
    remove_quietly(output);
    return failed(n, estimate, valid.error());
  }
  // Only now does the result take the place of "audio.mp4", after both checks. When publishing
  // fails, the temporary file goes and the checkpoints remain for another attempt.
  if (auto published = publish_recovered_audio(output, p.audio); !published) {
    remove_quietly(output);
    return failed(n, estimate, published.error());
  }
  if (auto marked = write_marker(p.marker); !marked) {
    RecoveryStatus status = failed(
        n, estimate, quorvel::format("Audio recovered, but completion could not be recorded: {}", marked.error()));
    // The audio itself is in place and usable, so the failed status still tells where it is.
    // Without a marker the next run does not take the shortcut.
    status.audio_file_path = platform::path_text_lossy(p.audio);
    return status;
  }
  log::info(kAudioRecoveryTarget, "Successfully recovered audio: {}", platform::path_text_lossy(p.audio));
  RecoveryStatus status = TRY(recovery_success_status(p.audio, quorvel::format("Successfully recovered {} audio chunks", n)));
  // Set afterwards because recovery_success_status is given only the path and the message.
  status.chunk_count = n;
  status.estimated_duration_seconds = estimate;
  return status;
}

// A quick look for any entry ending in ".mp4". It checks neither the name's number nor for gaps,
// so true does not promise that a recovery will succeed.
Result<bool> has_checkpoint_files(std::string_view folder) {
  const fs::path checkpoints = fs::path(std::string(folder)) / kCheckpointsFolderName;
  std::error_code ec;
  if (!fs::exists(fs::status(checkpoints, ec))) return false;
  fs::directory_iterator it(checkpoints, ec);
  if (ec) return Errf("Failed to read checkpoints directory: {}", platform::os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension().native() == ".mp4") return true;
  }
  return false;
}

// Allowed means inside one of the roots that removable_folder_roots lists for this app; a refusal
// is logged with the folder.
bool recovery_folder_allowed(const framework::AppHandle& app, const platform::Paths& paths, const fs::path& folder) {
  if (vorlis_sync::folder_inside_roots(folder, vorlis_sync::removable_folder_roots(app, paths))) return true;
  log::warn(kAudioRecoveryTarget, "Refused to recover audio outside the recordings folder: {}",
            platform::path_text_lossy(folder));
  return false;
}

Result<bool> has_audio_checkpoints(std::string meeting_folder) { return has_checkpoint_files(meeting_folder); }

// Supplies the system's paths; the variant below takes them as a parameter, so a caller can choose
// others.
Result<RecoveryStatus> recover_audio_from_checkpoints(framework::AppHandle app, std::string meeting_folder,
                                                      std::uint32_t sample_rate) {
  return recover_audio_from_checkpoints_with(app, platform::system_paths(), meeting_folder, sample_rate);
}

Result<RecoveryStatus> recover_audio_from_checkpoints_with(const framework::AppHandle& app,
                                                           const platform::Paths& paths,
                                                           std::string_view meeting_folder,
                                                           std::uint32_t sample_rate) {
  if (auto checked = platform::check_path_argument(meeting_folder); !checked) {
    return Errf("Could not access the recording folder: {}", checked.error());
  }
  // A folder that is not there has nothing a recovery could write to.
  const fs::path folder{std::string(meeting_folder)};
  // A missing folder skips the root check and goes on to the recovery, which finds no audio to
  // work with. A dangling link counts as present and is checked.
  if (exists_nofollow(folder) && !recovery_folder_allowed(app, paths, folder)) {
    return Err(kOutsideRecordingsFolderError);
  }
  AudioRecoverySettings settings;
  // Settings registered with the app replace the defaults as a whole, including the time limit of
  // each FFmpeg run.
  if (auto managed = app.try_state<AudioRecoverySettings>()) settings = *managed;
  return recover_meeting_audio(meeting_folder, sample_rate, settings);
}

}  // namespace quorvel::audio
