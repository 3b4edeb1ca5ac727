/*
 * Turns an interrupted recording's folder into a stored meeting, and tells whether a folder still
 * has audio to recover. Adoption runs from checks on the id and folder, through the audio rebuild,
 * to one database transaction and last the metadata. The rebuild comes before the database work,
 * so a folder without usable audio leaves no row behind. Repeating an adoption with the same id
 * and folder finds the existing row and succeeds.
 */
#include "audio/recover/adoption.h"

#include <system_error>

#include "audio/incremental_saver/audio_recovery.h"
#include "audio/incremental_saver/checkpoint_commands.h"
#include "audio/recover/recover.h"
#include "base/log.h"
#include "base/unicode.h"
#include "database/models.h"

namespace quorvel::audio {
namespace fs = std::filesystem;
using database::DateTimeUtc;

namespace {
constexpr const char* kAdoptionTarget = "app_lib::audio::recover";
constexpr std::uint32_t kAdoptionSampleRate = 48000;

bool is_directory(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw for a missing or unreadable path; such a path simply
  // counts as no directory.
  return fs::is_directory(fs::status(path, ec));
}

// Milliseconds since the epoch as a UTC instant; now when the date cannot
// be written with four year digits.
DateTimeUtc started_at(std::int64_t ms) {
  // Division truncates toward zero, so times before the epoch need a borrow to keep the rest
  // within 0 to 999. For -1 ms this gives 0 and -1, then -1 s and 999 ms, passed on as 999,000,000
  // ns, which fits 32 bits.
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  if (auto at = DateTimeUtc::from_unix(seconds, static_cast<std::uint32_t>(rest) * 1'000'000u)) return *at;
  return DateTimeUtc::now();
}

}  // namespace

Result<AdoptMeetingResult> adopt_interrupted_meeting(const framework::AppHandle& app, const platform::Paths& paths,
                                                     const database::Pool& pool, const AdoptionRequest& request) {
  const std::string id(unicode::trim(request.recovery_id));
  TRY(validate_interrupted_meeting_id(id));
  const std::string folder_arg(unicode::trim(request.folder_path));
  if (!platform::check_path_argument(folder_arg) || !is_directory(folder_arg)) {
    return Err("The interrupted meeting's recording folder no longer exists.");
  }
  // From here on only the canonical form is used: for the allowed-folder check, the rebuild, the
  // stored row and the metadata.
  const std::string folder = TRY(canonical_recording_folder(folder_arg));
  if (!recovery_folder_allowed(app, paths, folder)) return Err(kOutsideRecordingsFolderError);

  AudioRecoverySettings settings;
  if (auto managed = app.try_state<AudioRecoverySettings>()) settings = *managed;
  RecoveryStatus recovery = TRY(recover_meeting_audio(folder, kAdoptionSampleRate, settings));
  // A success status alone is not enough: the file must be named and hold data before a meeting is
  // made from it.
  if (recovery.status != "success" || !recovery.audio_file_path || !is_nonempty_file(*recovery.audio_file_path)) {
    if (!unicode::is_blank(recovery.message)) return Err(recovery.message);
    return Err("No recoverable audio was found for this meeting.");
  }

  const std::string_view trimmed_title = unicode::trim(request.title);
  // A blank title falls back to the recovery id, so the meeting is never stored without one.
  const std::string title = trimmed_title.empty() ? id : std::string(trimmed_title);
  const DateTimeUtc created_at = started_at(request.started_at_ms);
  const DateTimeUtc updated_at = DateTimeUtc::now();

  auto conn = pool.acquire();
  if (!conn) return Errf("Database error: {}", conn.error().text());
  auto tx = (*conn)->begin();
  if (!tx) return Errf("Database error: {}", tx.error().text());
  // From here on the transaction rolls back on every way out but the commit.
  auto inserted = (*conn)->execute(
      "INSERT OR IGNORE INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)", id,
      title, created_at, updated_at, folder);
  if (!inserted) return Errf("Could not save the recovered meeting: {}", inserted.error().text());
  // OR IGNORE leaves an existing row with this id untouched and reports 0 rows, so created is true
  // only when this call added the row.
  const bool created = *inserted == 1;

  // Read back inside the transaction, this is either the row just inserted or the older one that
  // made the insert a no-op. The comparison below handles both alike.
  auto stored = (*conn)->query_one<std::optional<std::string>>("SELECT folder_path FROM meetings WHERE id = ?", id);
  if (!stored) return Errf("Could not verify the recovered meeting: {}", stored.error().text());
  if (!*stored) return Err("The recovered meeting has no recording folder.");
  // Both sides go through the same canonical form, so two spellings of one folder match. If the
  // stored folder cannot be resolved, TRY returns and the transaction rolls back.
  const std::string stored_key = TRY(canonical_recording_folder(**stored));
  const std::string requested_key = TRY(canonical_recording_folder(folder));
  if (stored_key != requested_key) {
    // Rolled back explicitly, although leaving would do it too, so that a failing rollback can be
    // reported.
    if (auto rolled_back = tx->rollback(); !rolled_back) {
      return Errf("Database rollback failed: {}", rolled_back.error().text());
    }
    return Err("The interrupted meeting ID is already linked to different audio.");
  }
  if (auto committed = tx->commit(); !committed) {
    return Errf("Could not save the recovered meeting: {}", committed.error().text());
  }

  // The meeting is already committed and its audio rebuilt, so a metadata failure is only logged;
  // returning an error would report a stored meeting as failed.
  if (auto patched = patch_recovered_metadata(folder, id, recovery.estimated_duration_seconds); !patched) {
    log::warn(kAdoptionTarget, "Recovered meeting metadata update failed: {}", patched.error());
  }
  return AdoptMeetingResult{id, created, std::move(recovery)};
}

Result<AdoptMeetingResult> api_adopt_interrupted_meeting(framework::AppHandle app,
                                                         std::shared_ptr<database::AppState> state,
                                                         std::string recovery_id, std::string title,
                                                         std::string folder_path, std::int64_t started_at_ms) {
  return adopt_interrupted_meeting(app, platform::system_paths(), state->db_manager.pool(),
                                   {std::move(recovery_id), std::move(title), std::move(folder_path), started_at_ms});
}

Result<bool> has_recoverable_audio(std::string meeting_folder) {
  const std::string folder(unicode::trim(meeting_folder));
  if (!is_directory(folder)) return false;
  // An empty or missing audio file does not settle the answer, since checkpoints may remain from
  // which the audio can be rebuilt.
  if (auto audio = meeting_audio_path(folder); audio && is_nonempty_file(*audio)) return true;
  return has_checkpoint_files(folder);
}

}  // namespace quorvel::audio
