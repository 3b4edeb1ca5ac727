#include "audio/recording/meeting_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "database/models.h"
#include "json/json.h"
#include "platform/file_writer.h"
#include "platform/metadata_lock.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"
#include "records/meeting_data_records.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {

constexpr const char* kProcessingTarget = "app_lib::audio::audio_processing";
constexpr const char* kCommonTarget = "app_lib::audio::common";

// Folder-name clashes tried before giving up; far beyond any real use.
constexpr int kMaxClashSuffix = 10000;

bool is_replaced(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      // Format characters are as invisible as controls, and can make a name
      // read other than it is (U+202E turns "gpj.exe" into "exe.jpg").
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || unicode::is_format(c);
  }
}

// Creates one folder that must not exist yet; EEXIST is told apart.
Result<bool> make_new_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  if (errno == EEXIST) return false;
  return Err(platform::last_os_error_text());
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = unicode::next_char(text, pos);
    if (is_replaced(c)) {
      out.push_back('_');
    } else if (c == 0xFFFD) {
      out += "\xEF\xBF\xBD";  // also for a bad sequence, which must not reach a file name
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string sanitize_meeting_folder_name(std::string_view name) {
  std::string sanitized = sanitize_file_name(name);
  std::string trimmed(unicode::trim(sanitized));
  if (trimmed.size() <= kMaxFolderNameBytes) return trimmed;
  std::size_t cut = 0;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    std::size_t next = pos;
    unicode::next_char(trimmed, next);
    if (next > kMaxFolderNameBytes) break;
    cut = pos = next;
  }
  trimmed.resize(cut);
  return trimmed;
}

std::string meeting_folder_time(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M", &tm);
  return buf;
}

Result<fs::path> create_new_folder(const fs::path& base, const std::string& stem) {
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return Err(platform::os_error_text(ec));
  // Exclusive creation: a second recording of the same name in the same
  // minute gets its own folder instead of overwriting the first one's files.
  for (int n = 1; n <= kMaxClashSuffix; ++n) {
    fs::path folder = base / (n == 1 ? stem : quorvel::format("{}_{}", stem, n));
    if (TRY(make_new_folder(folder))) return folder;
  }
  return Err(platform::os_error_text(EEXIST));
}

Result<fs::path> create_meeting_folder(const fs::path& base, std::string_view meeting_name, bool with_checkpoints,
                                       std::chrono::system_clock::time_point now) {
  std::string stem = sanitize_meeting_folder_name(meeting_name) + "_" + meeting_folder_time(now);
  fs::path folder = TRY(create_new_folder(base, stem));
  std::error_code ec;
  if (with_checkpoints) {
    fs::create_directories(folder / kCheckpointsFolderName, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(folder, ignored);  // still empty: nothing of a recording in it
      return Err(platform::os_error_text(ec));
    }
    log::info(kProcessingTarget, "Created meeting folder with checkpoints: {}", folder.native());
  } else {
    log::info(kProcessingTarget, "Created meeting folder without checkpoints: {}", folder.native());
  }
  return folder;
}

void remove_failed_temp_file(const fs::path& temp) {
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(temp, ec))) fs::remove(temp, ec);
}

Status replace_file_through(const fs::path& temp, const fs::path& target, std::string_view text) {
  Status done = platform::write_file_synced(temp, text);
  if (done) done = rename_file(temp, target);
  if (!done) remove_failed_temp_file(temp);
  return done;
}

Status rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(platform::last_os_error_text());
  return Ok();
}

Status rename_file_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Err(platform::last_os_error_text());
  }
  return Ok();
}

namespace {

// The recording's own text, plus the keys that other writers keep in the
// file (the summary languages), which a rewrite must not drop. With such
// keys the whole object is written sorted, as those writers do.
std::string metadata_text_keeping_other_keys(const fs::path& path, const RecordingMetadata& metadata) {
  std::string own = write_metadata_json(metadata);
  auto text = platform::read_whole_regular_file(path, kMaxMetadataFileBytes);
  if (!text) return own;
  auto existing = json::parse(*text);
  if (!existing || !existing->is_object()) return own;
  json::Value merged = *json::parse(own);
  bool kept = false;
  for (auto& [key, value] : existing->as_object()) {
    if (merged.as_object().contains(key)) continue;
    merged.as_object().insert_or_assign(key, std::move(value));
    kept = true;
  }
  return kept ? json::to_pretty_text(merged) : own;
}

}  // namespace

Status write_metadata_json(const fs::path& folder, const RecordingMetadata& metadata) {
  const auto lock = platform::lock_meeting_metadata();
  std::string text = metadata_text_keeping_other_keys(folder / kMetadataFileName, metadata);
  return replace_file_through(folder / kMetadataTempName, folder / kMetadataFileName, text);
}

std::string transcripts_file_text(json::Array segments) {
  std::size_t total = segments.size();
  json::Object root{
      {"last_updated", database::DateTimeUtc::now().to_rfc3339()},
      {"segments", std::move(segments)},
      {"total_segments", total},
      {"version", "1.0"},
  };
  return json::to_pretty_text(json::Value(std::move(root)));
}

Status write_transcripts_json(const fs::path& folder, const std::vector<api::TranscriptSegment>& segments) {
  std::string text = transcripts_file_text(api::build_transcript_json_entries(segments));
  fs::path target = folder / kTranscriptsFileName;
  TRY(replace_file_through(folder / kTranscriptsTempName, target, text));
  log::info(kCommonTarget, "Wrote transcripts.json with {} segments to {}", segments.size(), target.native());
  return Ok();
}

}  // namespace quorvel::audio
