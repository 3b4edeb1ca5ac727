// The files and events of an import: the imported meeting's "metadata.json"
// and the progress events of the import and of the saved-recording
// transcription. Emission failures are ignored: callers never see them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace quorvel::audio {

inline constexpr const char* kImportProgressEvent = "import-progress";
inline constexpr const char* kTranscriptRecoveryProgressEvent = "transcript-recovery-progress";

// Sorted keys, pretty: audio_file, completed_at = created_at = now,
// duration_seconds (null when not finite), meeting_id, meeting_name, source,
// status "completed", transcript_file "transcripts.json", version "1.0".
// Written through ".metadata.json.tmp"; a failure is the system's error
// text (a failed rename leaves the temporary file).
Status write_imported_meeting_files(const std::filesystem::path& folder, std::string_view meeting_id,
                                    std::string_view title, double duration_seconds,
                                    std::string_view audio_file_name, std::string_view source);

void emit_import_progress(const framework::AppHandle& app, std::string stage, std::uint32_t percentage,
                          std::string message);

// The decoder's 0-100 as the import's "decoding" stage, 40-80.
std::uint32_t decoding_stage_percentage(std::uint32_t decoder_percentage);
void report_decoding_progress(const framework::AppHandle& app, std::uint32_t decoder_percentage,
                              const std::string& message);

void emit_transcript_recovery_progress(const framework::AppHandle& app, std::string_view meeting_id,
                                       std::string_view status);

}  // namespace quorvel::audio
