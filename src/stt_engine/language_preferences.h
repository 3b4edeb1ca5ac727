// The language hints handed to speech-to-text, kept in
// "transcription-preferences.json" under "languagePreferences".
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::stt_engine {

struct SttLanguagePreferences {
  std::vector<std::string> languageHints;  // the wire spells it in camelCase

  bool operator==(const SttLanguagePreferences&) const = default;
};

constexpr auto json_record(json::Tag<SttLanguagePreferences>) {
  return json::record("SttLanguagePreferences",
                      json::field("languageHints", &SttLanguagePreferences::languageHints));
}

Result<SttLanguagePreferences> stt_language_preferences_from_value(const json::Value& value);
json::Value stt_language_preferences_to_value(const SttLanguagePreferences& prefs);
std::string stt_language_preferences_to_json(const SttLanguagePreferences& prefs);

}  // namespace quorvel::stt_engine
