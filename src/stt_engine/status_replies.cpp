/*
 * Writes each status struct as JSON text; the keys come from the json_record overloads in the
 * header.
 */
#include "stt_engine/status_replies.h"

namespace quorvel::stt_engine {

std::string write_transcription_status(const TranscriptionStatus& status) { return json::to_text(status); }

std::string write_stt_engine_status(const SttEngineStatus& status) { return json::to_text(status); }

std::string write_vorlis_sync_status(const VorlisSyncStatus& status) { return json::to_text(status); }

}  // namespace quorvel::stt_engine
