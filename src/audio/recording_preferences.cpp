/*
 * Converts recording preferences and the stop arguments from JSON, and preferences back to a JSON
 * value or text. Both writers check the folder path before they convert anything.
 */
#include "audio/recording_preferences.h"

#include "base/unicode.h"

namespace quorvel::audio {

namespace {
Status check_writable_path(const std::filesystem::path& path) {
  // A native path can hold arbitrary bytes, but JSON text must be Unicode. The path codec writes
  // without checking, so the refusal has to happen here.
  if (!unicode::is_valid_utf8(path.native())) return Err("path contains invalid UTF-8 characters");
  return Ok();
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

}  // namespace quorvel::audio
