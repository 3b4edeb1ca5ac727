// The meeting folder of a recording or an import, and the files in it that
// are replaced whole: "metadata.json" and "transcripts.json" are written to a
// dot-named temporary file beside them and renamed over them, so a reader
// sees the previous complete version or the new one.
//
//   auto folder = TRY(create_meeting_folder(base, "Weekly sync", true));
//   TRY(write_metadata_json(folder, metadata));
//   TRY(write_transcripts_json(folder, segments));   // the import's form
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording_files_records.h"
#include "base/result.h"
#include "json/value.h"
#include "records/transcript_segment.h"

namespace quorvel::audio {

inline constexpr const char* kMetadataFileName = "metadata.json";
inline constexpr const char* kMetadataTempName = ".metadata.json.tmp";
// "metadata.json" holds a dozen short keys, well under a kilobyte; 1 MiB is
// a thousand times that and still reads at once. A larger file is not read.
inline constexpr std::uint64_t kMaxMetadataFileBytes = 1024 * 1024;
inline constexpr const char* kTranscriptsFileName = "transcripts.json";
inline constexpr const char* kTranscriptsTempName = ".transcripts.json.tmp";
inline constexpr const char* kCheckpointsFolderName = ".checkpoints";

// The longest sanitised name a folder name starts with, in bytes; keeps the
// folder name (name, time and clash suffix) within the file system's limit.
inline constexpr std::size_t kMaxFolderNameBytes = 200;

// Each of " * / : < > ? \ | and every control character (U+0000-U+001F,
// U+007F-U+009F) becomes "_"; everything else is kept, so the result has as
// many characters as the input. An invalid UTF-8 sequence becomes U+FFFD.
std::string sanitize_file_name(std::string_view text);

// sanitize_file_name, Unicode white space trimmed at both ends, then cut to
// kMaxFolderNameBytes on a character boundary.
std::string sanitize_meeting_folder_name(std::string_view name);

// Creates "<sanitised name>_<YYYY-MM-DD_HH-MM in UTC>" under `base` (base
// and its missing parents included) and, with checkpoints, its
// ".checkpoints" folder. The folder is always a new one: when the name is
// taken, "_2", "_3", ... is appended. Fails with the file system's error.
Result<std::filesystem::path> create_meeting_folder(
    const std::filesystem::path& base, std::string_view meeting_name, bool with_checkpoints,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Creates "<base>/<stem>" (base and its missing parents included), or
// "<stem>_2", "<stem>_3", ... when taken; never an existing folder.
Result<std::filesystem::path> create_new_folder(const std::filesystem::path& base, const std::string& stem);

// The folder name's time part: "%Y-%m-%d_%H-%M" in UTC.
std::string meeting_folder_time(std::chrono::system_clock::time_point now);

// Writes the pretty "metadata.json" through ".metadata.json.tmp"; a failure
// is the failed step's system error text, without added words. Holds the
// process-wide metadata lock, and keeps the keys of the existing file that
// the recording does not own (then writing all keys sorted).
Status write_metadata_json(const std::filesystem::path& folder, const RecordingMetadata& metadata);

// The import's "transcripts.json": last_updated now, the segments as
// api::build_transcript_json_entries builds them, total_segments and
// version "1.0", sorted keys, pretty.
Status write_transcripts_json(const std::filesystem::path& folder,
                              const std::vector<api::TranscriptSegment>& segments);

// The text of "transcripts.json" around the given segment objects:
// last_updated (now), segments, total_segments, version "1.0"; pretty.
std::string transcripts_file_text(json::Array segments);

// Writes `text` to `temp` (platform::write_file_synced) and renames it over
// `target`. When either step fails the temporary file is removed, so a
// failed save leaves the old file and nothing beside it; the error is the
// failed step's system text.
Status replace_file_through(const std::filesystem::path& temp, const std::filesystem::path& target,
                            std::string_view text);
// Removes what a failed save left at its temporary name: a regular file
// only, never a folder or a link someone put there.
void remove_failed_temp_file(const std::filesystem::path& temp);
// rename(2) over an existing file; fails with the system error text.
Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// rename(2) that refuses an existing target (EEXIST) instead of replacing it.
Status rename_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvel::audio
