// The user's recording preferences ("recording_preferences.json", entry
// "preferences"; the get/set_recording_preferences commands), the one default
// recordings folder, and the argument record of stop_recording.
//
//   auto prefs = load_recording_preferences(app);      // never fails
//   auto base = default_recordings_folder();           // creates nothing
//
// Every read goes through load_recording_preferences: nothing is cached, and
// the defaults are never written back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "json/path.h"
#include "json/record.h"
#include "platform/paths.h"

namespace quorvel::config {

struct RecordingArgs {
  std::string save_path;

  bool operator==(const RecordingArgs&) const = default;
};

constexpr auto json_record(json::Tag<RecordingArgs>) {
  return json::record("RecordingArgs", json::field("save_path", &RecordingArgs::save_path));
}

struct RecordingPreferences {
  std::filesystem::path save_folder;
  bool auto_save = true;
  std::string file_format;
  std::optional<std::string> preferred_mic_device;
  std::optional<std::string> preferred_system_device;
  bool require_consent_ack = true;
  bool auto_detect_meetings = false;

  bool operator==(const RecordingPreferences&) const = default;
};

// An array of three to seven elements is complete: the last four fields take
// their defaults. Null is refused for the two defaulted switches.
constexpr auto json_record(json::Tag<RecordingPreferences>) {
  using T = RecordingPreferences;
  return json::record("RecordingPreferences", json::field("save_folder", &T::save_folder),
                      json::field("auto_save", &T::auto_save), json::field("file_format", &T::file_format),
                      json::defaulted("preferred_mic_device", &T::preferred_mic_device),
                      json::defaulted("preferred_system_device", &T::preferred_system_device),
                      json::defaulted("require_consent_ack", &T::require_consent_ack, true),
                      json::defaulted("auto_detect_meetings", &T::auto_detect_meetings, false));
}

Result<RecordingArgs> recording_args_from_value(const json::Value& value);

Result<RecordingPreferences> recording_preferences_from_value(const json::Value& value);
// Both fail only when save_folder is not valid UTF-8.
Result<json::Value> recording_preferences_to_value(const RecordingPreferences& prefs);
Result<std::string> recording_preferences_to_json(const RecordingPreferences& prefs);

// The store file and its one entry.
inline constexpr std::string_view kRecordingPreferencesStore = "recording_preferences.json";
inline constexpr std::string_view kRecordingPreferencesKey = "preferences";

// "brannoc-recordings" inside the Music folder, else inside Documents, else
// inside "."; the folder under which every recorded and imported meeting
// folder is made. Creates nothing.
std::filesystem::path default_recordings_folder(const platform::Paths& paths = platform::system_paths());

// save_folder is default_recordings_folder, computed anew at each call.
RecordingPreferences default_recording_preferences(const platform::Paths& paths = platform::system_paths());

// What the store holds now, or the defaults when the store cannot be opened,
// holds no entry, or holds one that does not decode (left as it is). Logs
// where the value came from, then the value.
RecordingPreferences load_recording_preferences(const framework::AppHandle& app,
                                                const platform::Paths& paths = platform::system_paths());

// Creates the folder with its missing parents unless something (of any kind)
// is there already; fails with the system's error text.
Status ensure_recordings_folder(const std::filesystem::path& path);

// ---- IPC commands ----

// Stores the record, then makes sure its save_folder exists. The entry is
// set before the file is written, so even a failed write changes what later
// loads in this process see.
Status set_recording_preferences(framework::AppHandle app, RecordingPreferences preferences);

// The loaded record; fails with the encoder's text when save_folder is not
// valid UTF-8.
Result<RecordingPreferences> get_recording_preferences(framework::AppHandle app);
Result<RecordingPreferences> get_recording_preferences_with(const framework::AppHandle& app,
                                                            const platform::Paths& paths);

}  // namespace quorvel::config
