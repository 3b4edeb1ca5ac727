/*
 * Writes the metadata.json of an imported meeting and sends progress events. The metadata text is
 * built whole before the lock is taken, then put in place through a temporary name. Decoding
 * progress is first rescaled to its share of the import and then sent the same way as the other
 * stages. Results of the emits are dropped, so a failed one does not stop the work.
 */
#include "audio/import/imported_meeting.h"

#include <cmath>

#include "audio/import_recovery_records.h"
#include "audio/recording/meeting_folder.h"
#include "base/log.h"
#include "database/models.h"
#include "json/json.h"
#include "platform/metadata_lock.h"
#include "platform/paths.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kImportedMeetingTarget = "app_lib::audio::import";
}  // namespace

// Records the name of the transcripts file without checking that it is there; writing that file is
// the caller's step.
Status write_imported_meeting_files(const fs::path& folder, std::string_view meeting_id, std::string_view title,
                                    double duration_seconds, std::string_view audio_file_name,
                                    std::string_view source) {
  // Read once, so created_at and completed_at are equal.
  const std::string now = database::DateTimeUtc::now().to_rfc3339();
  // JSON has no form for NaN or infinity, so such a length is stored as null.
  json::Value duration = std::isfinite(duration_seconds) ? json::Value(duration_seconds) : json::Value(nullptr);
  json::Object metadata{
      {"audio_file", std::string(audio_file_name)},
      {"completed_at", now},
      {"created_at", now},
      {"duration_seconds", std::move(duration)},
      {"meeting_id", std::string(meeting_id)},
      {"meeting_name", std::string(title)},
      {"source", std::string(source)},
      {"status", "completed"},
      {"transcript_file", kTranscriptsFileName},
      {"version", "1.0"},
  };
  const std::string text = json::to_pretty_text(json::Value(std::move(metadata)));
  const fs::path target = folder / kMetadataFileName;
  {
    // The temporary name is fixed, so two writers in one folder would share it without this lock.
    // A failed replacement returns through TRY, which also releases the lock.
    auto lock = platform::lock_meeting_metadata();
    TRY(replace_file_through(folder / kMetadataTempName, target, text));
  }
  log::info(kImportedMeetingTarget, "Wrote metadata.json to {}", platform::path_text_lossy(target));
  return Ok();
}

void emit_import_progress(const framework::AppHandle& app, std::string stage, std::uint32_t percentage,
                          std::string message) {
  (void)app.emit(kImportProgressEvent,
                 write_import_progress(ImportProgress{std::move(stage), percentage, std::move(message)}));
}

std::uint32_t decoding_stage_percentage(std::uint32_t decoder_percentage) {
  // The cast drops the fraction: 50 gives 40 + 20 = 60, 33 gives 40 + 13 = 53, and 100 gives 80.
  return 40 + static_cast<std::uint32_t>(static_cast<float>(decoder_percentage) * 0.4f);
}

void report_decoding_progress(const framework::AppHandle& app, std::uint32_t decoder_percentage,
                              const std::string& message) {
  emit_import_progress(app, "decoding", decoding_stage_percentage(decoder_percentage), message);
}

void emit_transcript_recovery_progress(const framework::AppHandle& app, std::string_view meeting_id,
                                       std::string_view status) {
  json::Object payload{{"meeting_id", std::string(meeting_id)}, {"status", std::string(status)}};
  (void)app.emit_value(kTranscriptRecoveryProgressEvent, json::Value(std::move(payload)));
}

}  // namespace quorvel::audio
