// The user's recording preferences ("recording_preferences.json", entry
// "preferences"; the get/set_recording_preferences commands) and the argument
// record of stop_recording.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::json {

// A path travels as its text; any other JSON type is refused. Writers check
// that the text is valid UTF-8 before they write it.
template <>
struct Codec<std::filesystem::path> {
  template <class Src>
  static bool decode(Src& src, std::filesystem::path& out) {
    Token t;
    if (!src.peek(t)) return false;
    if (t != Token::String) return src.invalid_type("path string");
    std::string_view s;
    if (!src.read_string(s)) return false;
    out = std::filesystem::path(std::string(s));
    return true;
  }
  static void write(Writer& w, const std::filesystem::path& p) { w.string(p.native()); }
  static Value to_value(const std::filesystem::path& p) { return p.native(); }
};

}  // namespace quorvel::json

namespace quorvel::audio {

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

}  // namespace quorvel::audio
