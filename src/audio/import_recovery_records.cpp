/*
 * Turns each reply and event payload of recovery and import into JSON text by handing it to
 * json::to_text, which works from the json_record description beside the struct. The functions
 * hold no state and can be called in any order; a change of keys belongs in json_record, not here.
 */
#include "audio/import_recovery_records.h"

namespace quorvel::audio {

std::string write_recovery_status(const RecoveryStatus& status) { return json::to_text(status); }

std::string write_adopt_meeting_result(const AdoptMeetingResult& result) { return json::to_text(result); }

std::string write_audio_file_info(const AudioFileInfo& info) { return json::to_text(info); }

std::string write_audio_file_info(const std::optional<AudioFileInfo>& info) { return json::to_text(info); }

std::string write_import_progress(const ImportProgress& progress) { return json::to_text(progress); }

std::string write_import_error_payload(const ImportErrorPayload& payload) { return json::to_text(payload); }

std::string write_import_warning_payload(const ImportWarningPayload& payload) {
  return json::to_text(payload);
}

std::string write_import_started_reply(const ImportStartedReply& reply) { return json::to_text(reply); }

}  // namespace quorvel::audio
