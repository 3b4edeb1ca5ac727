/*
 * Finds the audio file of a meeting folder, rewrites the folder's metadata so that an interrupted
 * recording counts as completed, and prepares the arguments and error sentences of a cloud
 * transcription job. The functions are separate steps which a caller chains: none of them checks
 * what another one requires, so a meeting id has to pass its check before it is written into the
 * metadata. They work without shared state except in two places, the lock around the metadata
 * rewrite and the relay health that a refused credential can change.
 */
#include "audio/recover/recover.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/import/probe.h"
#include "audio/incremental_saver/replace_with_backup.h"
#include "audio/recording/meeting_folder.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "database/models.h"
#include "json/json.h"
#include "platform/file_writer.h"
#include "platform/metadata_lock.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "stt_engine/relay_config.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr const char* kRecoverTarget = "app_lib::audio::recover";
constexpr std::string_view kMeetingIdPrefix = "meeting-";

fs::path with_suffix(const fs::path& folder, std::string_view name, std::string_view uuid) {
  return folder / (std::string(name) + std::string(uuid));
}

}  // namespace

std::optional<fs::path> meeting_audio_path(const fs::path& folder) {
  std::error_code ec;
  fs::path audio = folder / "audio.mp4";
  // A missing file and a failed lookup both end up as "not regular" here, so either one leads to
  // the scan below. Links are followed, so a link to a regular file counts.
  if (fs::is_regular_file(fs::status(audio, ec))) return audio;
  std::vector<fs::path> candidates;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway ends the scan, but the candidates found so far still count.
    if (ec) break;
    std::error_code entry_ec;
    // The entry has its own error code, so one unreadable entry is skipped without ending the
    // whole scan.
    if (!it->is_regular_file(entry_ec) || entry_ec) continue;
    if (is_supported_audio_extension(it->path())) candidates.push_back(it->path());
  }
  if (candidates.empty()) return std::nullopt;
  // Directory order is unspecified; the smallest path makes the choice repeatable. Of "take.mp3"
  // and "part.mp3" it is "part.mp3", whichever is listed first.
  return *std::min_element(candidates.begin(), candidates.end());
}

bool is_supported_audio_extension(const fs::path& path) {
  std::string ext = path.extension().native();
  // The extension still has its dot: "x." gives "." and a name without one gives "", and both stop
  // here. The substr(1) below relies on that.
  if (ext.size() < 2 || !unicode::is_valid_utf8(ext)) return false;
  std::string lower = unicode::to_lower(std::string_view(ext).substr(1));
  return std::find(kSupportedAudioFormats.begin(), kSupportedAudioFormats.end(), lower) !=
         kSupportedAudioFormats.end();
}

Result<std::string> canonical_recording_folder(std::string_view folder) {
  if (auto checked = platform::check_path_argument(folder); !checked) {
    return Errf("Could not access the recording folder: {}", checked.error());
  }
  std::error_code ec;
  // Resolves links and "..", so different spellings of one folder give the same key. The folder
  // must exist, or this fails.
  fs::path real = fs::canonical(fs::path(std::string(folder)), ec);
  if (ec) return Errf("Could not access the recording folder: {}", platform::os_error_text(ec));
  return platform::path_text_lossy(real);
}

Status validate_interrupted_meeting_id(std::string_view id) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  // The prefix alone is 8 bytes, so "meeting-" just meets the lower bound. The allowed set has no
  // slash and no dot, so an accepted id cannot form a path of several parts.
  if (id.size() < 8 || id.size() > 128 || !id.starts_with(kMeetingIdPrefix) ||
      !std::all_of(id.begin(), id.end(), allowed)) {
    return Err("Invalid interrupted meeting ID");
  }
  return Ok();
}

Status patch_recovered_metadata(const fs::path& folder, std::string_view meeting_id, double duration_seconds) {
  // Taken before the read and held past the replacement: this is a read-modify-write, and a change
  // made by another holder in between would be lost.
  auto lock = platform::lock_meeting_metadata();
  const fs::path target = folder / kMetadataFileName;
  std::error_code ec;
  // A folder without metadata has nothing to patch, which counts as success.
  if (!fs::is_regular_file(fs::status(target, ec))) return Ok();

  auto text = platform::read_whole_regular_file(target, kMaxMetadataFileBytes);
  if (!text) return Errf("Could not read recording metadata: {}", text.error().reason);
  auto parsed = json::parse(*text);
  if (!parsed) return Errf("Could not parse recording metadata: {}", parsed.error());
  if (!parsed->is_object()) return Err("Recording metadata is not a JSON object");
  json::Object& object = parsed->as_object();
  // Assigning overwrites keys that exist, so repeating the call is harmless apart from a newer
  // completion time.
  object.insert_or_assign("meeting_id", std::string(meeting_id));
  object.insert_or_assign("status", "completed");
  object.insert_or_assign("completed_at", database::DateTimeUtc::now().to_rfc3339());
  // JSON has no NaN or infinity. When the duration is unusable, one already in the file stays as
  // it is.
  if (std::isfinite(duration_seconds) && duration_seconds > 0) {
    object.insert_or_assign("duration_seconds", duration_seconds);
  }
  const std::string out = json::to_pretty_text(*parsed);

  // New for each call, so leftovers of a run that stopped midway cannot collide with these names.
  const std::string run = uuid::random();
  const fs::path temp = with_suffix(folder, "metadata.json.recovering-", run);
  const fs::path backup = with_suffix(folder, "metadata.json.pre-recovery-", run);
  // The new text is written in full beside the target first; if that fails, the current metadata
  // has not been touched.
  if (auto written = platform::write_file_synced(temp, out); !written) {
    return Errf("Could not write recovered recording metadata: {}", written.error());
  }
  auto replaced = replace_with_backup(temp, target, backup);
  if (!replaced) {
    const ReplaceFailure& failure = replaced.error();
    // Only the failed restore has a second error to report. PutNew breaks out to the shared return
    // below the switch.
    switch (failure.step) {
      case ReplaceFailure::Step::KeepOld:
        return Errf("Could not preserve recording metadata: {}", failure.error);
      case ReplaceFailure::Step::PutNewAndRestore:
        return Errf("Could not publish recovered recording metadata ({}) or restore it ({})", failure.error,
                    failure.restore_error);
      case ReplaceFailure::Step::PutNew:
        break;
    }
    return Errf("Could not publish recovered recording metadata: {}", failure.error);
  }
  // The new metadata is already in place here, so a backup that could not be removed is only
  // logged and the call succeeds.
  if (*replaced)
    log::warn(kRecoverTarget, "Recovered recording metadata published, but backup cleanup failed: {}", **replaced);
  return Ok();
}

json::Value build_stt_job_args(std::string content_b64, std::string filename, std::string meeting_id,
                               const std::vector<std::string>& language_codes) {
  // Member by member: an initializer list would copy the Base64 text once more.
  json::Object args;
  args.insert_or_assign("client_meeting_id", std::move(meeting_id));
  args.insert_or_assign("content_b64", std::move(content_b64));
  args.insert_or_assign("filename", std::move(filename));
  // Codes "en" and "bn" become "en,bn"; an empty list becomes an empty text.
  args.insert_or_assign("language_hints", quorvel::format("{}", fmt::join(language_codes, ",")));
  return args;
}

std::string stt_job_error_message(std::string_view credential, std::string_view tool,
                                  const vorlis_sync::VorlisToolError& error) {
  using Kind = vorlis_sync::VorlisToolError::Kind;
  switch (error.kind) {
    case Kind::Unauthorized:
      // Building the message has this side effect on shared state. Both forms of credential get
      // the same sentence; only the relay health differs.
      if (stt_engine::is_device_token(credential)) {
        stt_engine::set_relay_health(stt_engine::RelayHealth::device_unauthorized);
      }
      return "Vorlis refused this device's credential \u2014 disconnect and pair again in Settings.";
    case Kind::Forbidden:
      return quorvel::format("This device is not allowed to run transcription ({}).", tool);
    default:
      return quorvel::format("Could not reach Vorlis transcription: {}", error.display());
  }
}

std::string no_recording_file_error() { return "No recording file was found for this meeting."; }

std::string read_recording_file_error(std::string_view system_error) {
  return quorvel::format("Could not read the recording file: {}", system_error);
}

std::string unexpected_transcript_error(std::string_view decoder_error) {
  return quorvel::format("Vorlis returned an unexpected transcript: {}", decoder_error);
}

std::optional<std::string> utf8_str_or_none(const fs::path& name) {
  if (!unicode::is_valid_utf8(name.native())) return std::nullopt;
  return name.native();
}

}  // namespace quorvel::audio
