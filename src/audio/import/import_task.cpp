/*
 * Carries one audio import from a source path to a stored meeting and sends its events.
 * run_audio_import claims the shared flag, runs import_steps, turns the result into one closing
 * event and releases the flag. The copy and the decode run on workers that are joined before the
 * next step starts, so the steps never overlap. Up to the database commit a failed step ends the
 * import with an error; the JSON files written after it are only logged when they fail.
 */
#include "audio/import/import_task.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "audio/import/imported_meeting.h"
#include "audio/import_recovery_records.h"
#include "audio/recording/meeting_folder.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "config/recording_preferences.h"
#include "database/manager.h"
#include "database/models.h"
#include "database/repositories/transcript.h"
#include "json/value.h"
#include "platform/os_error.h"
#include "records/transcript_segment.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kImportTaskTarget = "app_lib::audio::import";
constexpr const char* kCancelled = "Import cancelled";
// Goes to the log only; the two texts below are what the front end gets in the warning payload.
constexpr const char* kSttSeamText =
    "transcription queued — the async catch-up path is not wired into this flow yet";
constexpr const char* kWarningText = "Imported without transcripts";
constexpr const char* kWarningDetails =
    "The audio was imported and the meeting was created, but transcription is not available yet — the relay "
    "engine lands with the vorlis-sync module.";

// What the closing success event needs from the steps; on failure the error text of the Result
// takes its place.
struct Imported {
  std::string meeting_id;
  double duration_seconds = 0.0;
};

// Reads the request without clearing it. It stays set until the next run starts, so one that
// arrives after the last check changes nothing for this run.
bool cancel_requested() { return import_state().cancel_requested.load(); }

// Only the folder this run created; a failure to delete is of no use to
// the user, who is told the import was cancelled.
void remove_run_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

// Steps 3 to 28; the closing event and the flag are the caller's.
Result<Imported> import_steps(const framework::AppHandle& app, const std::string& source_path,
                              const std::string& title, const ImportSettings& settings) {
  // A NUL would make the system calls act on a shorter path.
  struct stat st {};
  // Checked before the folder is made, so a missing source leaves nothing on disk.
  if (source_path.find('\0') != std::string::npos || ::stat(source_path.c_str(), &st) != 0)
    return Errf("Source file not found: {}", source_path);
  const fs::path source(source_path);

  log::info(kImportTaskTarget, "Starting import for '{}' from {}", title, source_path);
  emit_import_progress(app, "copying", 5, "Creating meeting folder...");
  if (cancel_requested()) return Err(kCancelled);

  const fs::path base = config::default_recordings_folder(settings.paths ? *settings.paths : platform::system_paths());
  const fs::path folder = TRY(create_meeting_folder(base, title, false));
  emit_import_progress(app, "copying", 15, "Copying audio file...");

  const std::string audio_name = imported_audio_file_name(source);
  const fs::path copy = folder / audio_name;
  // The lambda borrows locals by reference, which holds only because join follows in the same
  // statement. Without that wait the worker could outlive source, copy and ec's reader.
  auto copied = runtime::spawn([&]() -> Status {
                  std::error_code ec;
                  // With copy_options::none a target that already exists is an error and is not
                  // overwritten.
                  fs::copy_file(source, copy, fs::copy_options::none, ec);
                  // Runs before ec is looked at, so the hook is called after a failed copy too.
                  if (settings.after_copy) settings.after_copy();
                  if (ec) return Errf("Failed to copy audio file: {}", platform::os_error_text(ec));
                  return Ok();
                }).join();
  // Two results are nested here: the outer one tells whether the worker could be joined, the inner
  // one, opened by TRY, whether the copy worked.
  if (!copied) return Errf("Copy task join error: {}", copied.error());
  TRY(*copied);
  log::info(kImportTaskTarget, "Copied audio to: {}", platform::path_text_lossy(copy));
  // The worker has been joined by now, so nothing is still writing into the folder when it is
  // removed.
  if (cancel_requested()) {
    remove_run_folder(folder);
    return Err(kCancelled);
  }

  emit_import_progress(app, "decoding", 40, "Decoding audio file...");
  // Only the length, rate and channels are wanted: the decoder counts the
  // frames and keeps no samples.
  DecodeOptions decode = settings.decode;
  decode.keep_samples = false;
  auto decoded = runtime::spawn([&]() -> Result<DecodedAudio> {
                   // The decoder's 0 to 100 is mapped to 40 to 80 on the way out, which fits
                   // between the 40 sent above and the 85 sent below.
                   auto result = decode_audio_file(
                       copy, [&app](std::uint32_t p, const std::string& message) { report_decoding_progress(app, p, message); },
                       decode);
                   if (settings.after_decode) settings.after_decode();
                   return result;
                 }).join();
  if (!decoded) return Errf("Decode task join error: {}", decoded.error());
  const DecodedAudio audio = TRY(std::move(*decoded));
  log::info(kImportTaskTarget, "Decoded audio: {:.2f}s, {}Hz, {} channels", audio.duration_seconds, audio.sample_rate,
            audio.channels);
  if (cancel_requested()) {
    remove_run_folder(folder);
    return Err(kCancelled);
  }

  // No transcription is made here yet; the meeting is imported without one.
  log::info(kImportTaskTarget, "stt seam during import: {}", kSttSeamText);
  (void)app.emit(kImportWarningEvent, write_import_warning_payload({kWarningText, std::string(kWarningDetails)}));
  // Stays empty in this flow, so the log line counts 0 transcripts and transcripts.json is written
  // without segments.
  const std::vector<api::TranscriptSegment> segments;

  emit_import_progress(app, "saving", 85, "Creating meeting...");
  auto state = app.try_state<database::AppState>();
  if (!state) return Err("App state not available");

  // The text form is for the row only; the file writes below keep using folder itself, whose bytes
  // are unchanged.
  const std::string folder_text = platform::path_text_lossy(folder);
  const std::string meeting_id = database::new_prefixed_id("meeting-");
  const database::DateTimeUtc now = database::DateTimeUtc::now();
  {
    // The block bounds the lifetimes of conn and tx, so both are destroyed before the files are
    // written, tx first.
    auto conn = state->db_manager.pool().acquire();
    if (!conn) return Errf("DB error: {}", conn.error().text());
    auto tx = (*conn)->begin();
    if (!tx) return Errf("Failed to start transaction: {}", tx.error().text());
    // The values are bound to placeholders, so quotes in a title are stored as they are. One time
    // serves both date columns, so a new row has them equal.
    auto inserted = (*conn)->execute(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)", meeting_id,
        title, now, now, folder_text);
    if (!inserted) return Errf("Failed to create meeting: {}", inserted.error().text());
    if (auto committed = tx->commit(); !committed)
      return Errf("Failed to commit transaction: {}", committed.error().text());
    log::info(kImportTaskTarget, "Created meeting '{}' with {} transcripts", meeting_id, segments.size());
  }
  emit_import_progress(app, "saving", 90, "Writing meeting files...");

  // The meeting row is committed by now, so a file that cannot be written is a warning and the
  // import still succeeds. The metadata is tried even when this write fails.
  if (auto written = write_transcripts_json(folder, segments); !written)
    log::warn(kImportTaskTarget, "Failed to write transcripts.json: {}", written.error());
  if (auto written = write_imported_meeting_files(folder, meeting_id, title, audio.duration_seconds, audio_name,
                                                  "import");
      !written)
    log::warn(kImportTaskTarget, "Failed to write metadata.json: {}", written.error());
  emit_import_progress(app, "complete", 100, "Import complete");
  return Imported{meeting_id, audio.duration_seconds};
}

}  // namespace

ImportState& import_state() {
  static ImportState state;
  return state;
}

std::string imported_audio_file_name(const fs::path& source) {
  // "talk.final.M4A" gives ".M4A", then "M4A", so the copy is "audio.M4A" with its case kept.
  // "notes." gives only the dot, which leaves nothing, so the copy is "audio.mp4".
  std::string ext = source.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !unicode::is_valid_utf8(ext)) ext = "mp4";
  return "audio." + ext;
}

Status run_audio_import(const framework::AppHandle& app, const std::string& source_path, const std::string& title,
                        const ImportSettings& settings) {
  ImportState& state = import_state();
  bool expected = false;
  // The flag belongs to the run that holds it: a loser leaves it alone.
  if (!state.in_progress.compare_exchange_strong(expected, true)) return Err("Import already in progress");
  // Drops a request left from an earlier run. It comes after the claim, so a start that loses
  // cannot erase a cancel meant for the running import.
  state.cancel_requested.store(false);

  auto imported = import_steps(app, source_path, title, settings);
  // The closing event goes out while the flag is still set, so a front end
  // that asks after it never sees a finished import as running.
  if (imported) {
    json::Object complete{
        {"duration_seconds", imported->duration_seconds},
        {"meeting_id", imported->meeting_id},
        {"segments_count", 0},
        {"title", title},
    };
    (void)app.emit_value(kImportCompleteEvent, json::Value(std::move(complete)));
  } else {
    (void)app.emit(kImportErrorEvent, write_import_error_payload({imported.error()}));
  }
  // Success and failure both come through here; a return placed above this line would leave every
  // later import refused.
  state.in_progress.store(false);
  if (!imported) return Err(std::move(imported.error()));
  return Ok();
}

// Nothing waits for the detached task, so the status ends here in the log, including that of a
// start that lost and sent no event.
void audio_import_task(const framework::AppHandle& app, const std::string& source_path, const std::string& title,
                       const ImportSettings& settings) {
  if (auto run = run_audio_import(app, source_path, title, settings); !run)
    log::error(kImportTaskTarget, "Import failed: {}", run.error());
}

}  // namespace quorvel::audio
