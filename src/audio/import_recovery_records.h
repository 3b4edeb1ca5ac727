// Replies and event payloads of audio recovery and audio import. Written once
// as compact JSON, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.h"

namespace quorvel::audio {

// The outcome of one recovery as data. The recovery code fills it by position, as in {"failed",
// count, estimate, std::nullopt, message}, so a reordered or inserted member silently changes what
// those initializers set.
struct RecoveryStatus {
  std::string status;  // "success", "none" or "failed"
  // The checkpoint files found; 0 when there was nothing to join.
  std::uint32_t chunk_count = 0;
  // The recovery sets this to 30 s per checkpoint, so 3 files give 90.0; it is not measured from
  // the audio, and stays 0.0 when the numbering has a gap.
  double estimated_duration_seconds = 0.0;
  // Can be set on a "failed" status too: the audio is in place, but its completion marker could
  // not be written.
  std::optional<std::string> audio_file_path;
  std::string message;
};

// Pairs each JSON key with its member. A new member needs an entry here as well, since nothing in
// the struct itself tells the writer about it.
constexpr auto json_record(json::Tag<RecoveryStatus>) {
  using T = RecoveryStatus;
  return json::record("RecoveryStatus", json::field("status", &T::status),
                      json::field("chunk_count", &T::chunk_count),
                      json::field("estimated_duration_seconds", &T::estimated_duration_seconds),
                      json::field("audio_file_path", &T::audio_file_path), json::field("message", &T::message));
}

struct AdoptMeetingResult {
  std::string meeting_id;
  bool created = false;
  // Nested as a record of its own, so a failed audio recovery can be reported beside the meeting's
  // id.
  RecoveryStatus audio_recovery_status;
};

constexpr auto json_record(json::Tag<AdoptMeetingResult>) {
  using T = AdoptMeetingResult;
  return json::record("AdoptMeetingResult", json::field("meeting_id", &T::meeting_id),
                      json::field("created", &T::created),
                      json::field("audio_recovery_status", &T::audio_recovery_status));
}

// probe_audio_file fills this by position as well; keep the member order and that initializer in
// step.
struct AudioFileInfo {
  std::string path;
  // The name without its extension, or "Imported Audio" when that part is empty or not valid
  // UTF-8.
  std::string filename;
  double duration_seconds = 0.0;
  // 64 bits, because the import accepts files up to 20 GiB and 32 bits end at 4 GiB.
  std::uint64_t size_bytes = 0;
  std::string format;  // the extension in upper case
};

constexpr auto json_record(json::Tag<AudioFileInfo>) {
  using T = AudioFileInfo;
  return json::record("AudioFileInfo", json::field("path", &T::path), json::field("filename", &T::filename),
                      json::field("duration_seconds", &T::duration_seconds),
                      json::field("size_bytes", &T::size_bytes), json::field("format", &T::format));
}

// Payload of "import-progress".
struct ImportProgress {
  std::string stage;  // "copying", "decoding", "saving" or "complete"
  // Progress of the whole import rather than of one stage: "decoding" covers 40 to 80.
  std::uint32_t progress_percentage = 0;
  std::string message;
};

constexpr auto json_record(json::Tag<ImportProgress>) {
  using T = ImportProgress;
  return json::record("ImportProgress", json::field("stage", &T::stage),
                      json::field("progress_percentage", &T::progress_percentage),
                      json::field("message", &T::message));
}

// Payload of "import-error".
struct ImportErrorPayload {
  std::string error;
};

constexpr auto json_record(json::Tag<ImportErrorPayload>) {
  return json::record("ImportErrorPayload", json::field("error", &ImportErrorPayload::error));
}

// Payload of "import-warning".
struct ImportWarningPayload {
  std::string warning;
  std::optional<std::string> details;
};

constexpr auto json_record(json::Tag<ImportWarningPayload>) {
  return json::record("ImportWarningPayload", json::field("warning", &ImportWarningPayload::warning),
                      json::field("details", &ImportWarningPayload::details));
}

// The default text makes a default-constructed reply complete.
struct ImportStartedReply {
  std::string message = "Import started";
};

constexpr auto json_record(json::Tag<ImportStartedReply>) {
  return json::record("ImportStartedReply", json::field("message", &ImportStartedReply::message));
}

std::string write_recovery_status(const RecoveryStatus& status);
std::string write_adopt_meeting_result(const AdoptMeetingResult& result);
std::string write_audio_file_info(const AudioFileInfo& info);
// "null" when the user picked no file.
std::string write_audio_file_info(const std::optional<AudioFileInfo>& info);
std::string write_import_progress(const ImportProgress& progress);
std::string write_import_error_payload(const ImportErrorPayload& payload);
std::string write_import_warning_payload(const ImportWarningPayload& payload);
std::string write_import_started_reply(const ImportStartedReply& reply);

}  // namespace quorvel::audio
