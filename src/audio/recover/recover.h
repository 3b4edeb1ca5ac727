// What the recovery of an interrupted recording and the cloud transcription
// of a saved one need of a meeting folder: its audio file, its canonical
// key, the interrupted meeting's id rule, the crash-safe rewrite of
// "metadata.json" for an adopted meeting, and the transcription job's
// arguments and user-facing messages.
//
//   TRY(validate_interrupted_meeting_id(id));
//   TRY(patch_recovered_metadata(folder, meeting_id, status.estimated_duration_seconds));
//   auto audio = meeting_audio_path(folder);   // none: no_recording_file_error()
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/value.h"
#include "vorlis_sync/vorlis_tool_error.h"

namespace quorvel::audio {

// "audio.mp4" when it is a regular file; else the first (by path) regular
// file of the folder with a supported audio extension; none when the folder
// cannot be listed or holds none.
std::optional<std::filesystem::path> meeting_audio_path(const std::filesystem::path& folder);

// The extension, lower-cased, is one of the ten supported ones ("x.MP3"
// yes; ".mp3" has no extension at all).
bool is_supported_audio_extension(const std::filesystem::path& path);

// The folder's canonical absolute path as text (invalid UTF-8 replaced),
// case kept: on this system "/r/Team" and "/r/team" are two folders, so keys
// are compared byte for byte. Fails with "Could not access the recording
// folder: {}".
Result<std::string> canonical_recording_folder(std::string_view folder);

// 8 to 128 bytes, "meeting-" first, then only ASCII letters, digits, "-"
// and "_"; else "Invalid interrupted meeting ID".
Status validate_interrupted_meeting_id(std::string_view id);

// Rewrites "metadata.json" (when it is a regular file) with meeting_id,
// status "completed", completed_at now and, when finite and above 0,
// duration_seconds; every other key is kept and keys come out sorted. The
// new text goes through "metadata.json.recovering-{U}" and the old file is
// kept as "metadata.json.pre-recovery-{U}" until the new one is in place
// (one UUID U for both). Holds the process-wide metadata lock throughout.
Status patch_recovered_metadata(const std::filesystem::path& folder, std::string_view meeting_id,
                                double duration_seconds);

// The arguments of the cloud tool submit_stt_job (sorted keys); the
// language codes joined with ",".
json::Value build_stt_job_args(std::string content_b64, std::string filename, std::string meeting_id,
                               const std::vector<std::string>& language_codes);

// The sentence shown for a failed transcription job call. A 401 marks the
// device unauthorized (RelayHealth 3) when the credential has the device
// token's form.
std::string stt_job_error_message(std::string_view credential, std::string_view tool,
                                  const vorlis_sync::VorlisToolError& error);

std::string no_recording_file_error();
std::string read_recording_file_error(std::string_view system_error);
std::string unexpected_transcript_error(std::string_view decoder_error);
// The file name as text when it is valid UTF-8.
std::optional<std::string> utf8_str_or_none(const std::filesystem::path& name);

}  // namespace quorvel::audio
