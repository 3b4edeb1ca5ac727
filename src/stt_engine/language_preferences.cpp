/*
 * Converts the language hints record to JSON and back through its json_record description. Only
 * the shape is checked here, not whether a code is supported.
 */
#include "stt_engine/language_preferences.h"

namespace quorvel::stt_engine {

Result<SttLanguagePreferences> stt_language_preferences_from_value(const json::Value& value) {
  return json::from_value<SttLanguagePreferences>(value);
}

json::Value stt_language_preferences_to_value(const SttLanguagePreferences& prefs) {
  return json::to_value(prefs);
}

std::string stt_language_preferences_to_json(const SttLanguagePreferences& prefs) {
  return json::to_text(prefs);
}

}  // namespace quorvel::stt_engine
