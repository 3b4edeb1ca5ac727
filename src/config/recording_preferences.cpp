/*
 * Loads, checks and saves the recording preferences as one JSON entry of a store file. Reading is
 * forgiving: load_recording_preferences falls back to freshly computed defaults when the store or
 * its entry cannot be used, while get_recording_preferences_with reports an unopenable store or an
 * unwritable folder path instead. Saving runs in a fixed order, from encoding through the store
 * and the disk to the folder itself, and the first failure ends it.
 */
#include "config/recording_preferences.h"

#include <system_error>

#include "base/debug_quote.h"
#include "base/log.h"
#include "base/unicode.h"
#include "framework/plugins/store.h"
#include "platform/os_error.h"

namespace quorvel::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordingPreferencesTarget = "app_lib::audio::recording_preferences";
constexpr std::string_view kRecordingsFolderName = "brannoc-recordings";

Status check_writable_path(const fs::path& path) {
  // A native path can hold arbitrary bytes, while JSON text must be Unicode, so the path is
  // checked before encoding. Log lines use the lossy text instead and can show even a refused
  // path.
  if (!unicode::is_valid_utf8(path.native())) return Err("path contains invalid UTF-8 characters");
  return Ok();
}

// The fields the load and the save log, in the same form.
std::string shown_fields(const RecordingPreferences& prefs) {
  // require_consent_ack and auto_detect_meetings are not part of this text, so a change to them
  // does not show in the log.
  return quorvel::format("save_folder={}, auto_save={}, format={}, mic={}, system={}",
                         debug_quote(platform::path_text_lossy(prefs.save_folder)), prefs.auto_save,
                         prefs.file_format, debug_optional(prefs.preferred_mic_device),
                         debug_optional(prefs.preferred_system_device));
}

RecordingPreferences stored_or_default(const platform::Store& store, const platform::Paths& paths) {
  auto stored = store.get(kRecordingPreferencesKey);
  if (!stored) {
    log::info(kRecordingPreferencesTarget, "No stored preferences found, using defaults");
    return default_recording_preferences(paths);
  }
  // A record that does not decode is dropped as a whole: none of its good fields are mixed into
  // the defaults.
  auto decoded = recording_preferences_from_value(*stored);
  if (!decoded) {
    log::warn(kRecordingPreferencesTarget, "Failed to deserialize preferences: {}, using defaults", decoded.error());
    return default_recording_preferences(paths);
  }
  log::info(kRecordingPreferencesTarget, "Loaded recording preferences from store");
  return std::move(*decoded);
}

Status save_preferences(const framework::AppHandle& app, const RecordingPreferences& prefs) {
  log::info(kRecordingPreferencesTarget, "Saving recording preferences: {}", shown_fields(prefs));
  auto store = framework::plugins::open_store(app, kRecordingPreferencesStore);
  if (!store) return Errf("Failed to access store: {}", store.error());
  auto value = recording_preferences_to_value(prefs);
  // Encoding comes before set, so a folder path that is not valid UTF-8 leaves the stored entry
  // unchanged.
  if (!value) return Errf("Failed to serialize preferences: {}", value.error());
  (*store)->set(kRecordingPreferencesKey, std::move(*value));
  if (auto saved = (*store)->save(); !saved) return Errf("Failed to save store to disk: {}", saved.error());
  log::info(kRecordingPreferencesTarget, "Successfully persisted recording preferences to disk");
  // The preferences are on disk by now; when the folder cannot be made, the caller gets an error
  // although they were saved.
  return ensure_recordings_folder(prefs.save_folder);
}

}  // namespace

Result<RecordingArgs> recording_args_from_value(const json::Value& value) {
  return json::from_value<RecordingArgs>(value);
}

Result<RecordingPreferences> recording_preferences_from_value(const json::Value& value) {
  return json::from_value<RecordingPreferences>(value);
}

Result<json::Value> recording_preferences_to_value(const RecordingPreferences& prefs) {
  TRY(check_writable_path(prefs.save_folder));
  return json::to_value(prefs);
}

Result<std::string> recording_preferences_to_json(const RecordingPreferences& prefs) {
  TRY(check_writable_path(prefs.save_folder));
  return json::to_text(prefs);
}

fs::path default_recordings_folder(const platform::Paths& paths) {
  fs::path base;
  if (auto music = paths.music_dir()) {
    base = std::move(*music);
  } else if (auto documents = paths.documents_dir()) {
    base = std::move(*documents);
  } else {
    base = ".";
  }
  // A Music folder /data/Music gives /data/Music/brannoc-recordings; with neither folder known,
  // the result is relative to the process's working directory.
  return base / kRecordingsFolderName;
}

RecordingPreferences default_recording_preferences(const platform::Paths& paths) {
  return RecordingPreferences{
      .save_folder = default_recordings_folder(paths),
      .auto_save = true,
      .file_format = "mp4",
      .preferred_mic_device = std::nullopt,
      .preferred_system_device = std::nullopt,
      .require_consent_ack = true,
      .auto_detect_meetings = false,
  };
}

RecordingPreferences load_recording_preferences(const framework::AppHandle& app, const platform::Paths& paths) {
  auto store = framework::plugins::open_store(app, kRecordingPreferencesStore);
  if (!store) {
    log::warn(kRecordingPreferencesTarget, "Failed to access store: {}, using defaults", store.error());
    return default_recording_preferences(paths);
  }
  RecordingPreferences prefs = stored_or_default(**store, paths);
  log::info(kRecordingPreferencesTarget, "Loaded recording preferences: {}", shown_fields(prefs));
  return prefs;
}

Status ensure_recordings_folder(const fs::path& path) {
  // symlink_status does not follow links, so a dangling link counts as present. Its error is not
  // read: an unknown status counts as missing, and create_directories then reports what stands in
  // the way.
  std::error_code ec;
  // Anything already there (a file too) is left as it is; only a missing
  // entry is created.
  if (fs::exists(fs::symlink_status(path, ec))) return Ok();
  fs::create_directories(path, ec);
  if (ec) return Err(platform::os_error_text(ec));
  log::info(kRecordingPreferencesTarget, "Created recordings directory: {}", platform::path_text_lossy(path));
  return Ok();
}

Status set_recording_preferences(framework::AppHandle app, RecordingPreferences preferences) {
  // Each layer puts its own words in front, for example "Failed to save recording preferences:
  // Failed to serialize preferences: path contains invalid UTF-8 characters".
  if (auto saved = save_preferences(app, preferences); !saved) {
    return Errf("Failed to save recording preferences: {}", saved.error());
  }
  return Ok();
}

Result<RecordingPreferences> get_recording_preferences(framework::AppHandle app) {
  return get_recording_preferences_with(app, platform::system_paths());
}

Result<RecordingPreferences> get_recording_preferences_with(const framework::AppHandle& app,
                                                            const platform::Paths& paths) {
  // What cannot be read as a store file (a named pipe, a link to a device)
  // is answered, not covered with defaults the user never chose.
  if (auto store = framework::plugins::open_store(app, kRecordingPreferencesStore); !store) {
    return Errf("Failed to access store: {}", store.error());
  }
  // This call would answer an unopenable store with defaults, hence the separate check before it.
  // An absent or undecodable entry still yields defaults.
  RecordingPreferences prefs = load_recording_preferences(app, paths);
  // The reply is this record's writer; refuse here what it cannot write.
  TRY(check_writable_path(prefs.save_folder));
  return prefs;
}

}  // namespace quorvel::config
