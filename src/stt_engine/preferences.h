// The user's transcription languages: validated against the relay's codes,
// kept in "transcription-preferences.json" under "languagePreferences", and
// read back whenever a transcription starts.
//
//   auto hints = load_language_preferences(app).value_or(default_language_hints());
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "stt_engine/language_preferences.h"

namespace quorvel::stt_engine {

inline constexpr std::string_view kLanguagePreferencesStoreFile = "transcription-preferences.json";
inline constexpr std::string_view kLanguagePreferencesKey = "languagePreferences";
inline constexpr std::size_t kMaxLanguageHints = 16;

// The codes the relay accepts, in its order.
inline constexpr std::array<std::string_view, 60> kSupportedLanguageCodes = {
    "af", "sq", "ar", "az", "eu", "be", "bn", "bs", "bg", "ca", "zh", "hr", "cs", "da", "nl",
    "en", "et", "fi", "fr", "gl", "de", "el", "gu", "he", "hi", "hu", "id", "it", "ja", "kn",
    "kk", "ko", "lv", "lt", "mk", "ms", "ml", "mr", "no", "fa", "pl", "pt", "pa", "ro", "ru",
    "sr", "sk", "sl", "es", "sw", "sv", "tl", "ta", "te", "th", "tr", "uk", "ur", "vi", "cy"};

// Serialises every read and write of the stored preferences, so a reader
// never sees a value between a failed save and its rollback.
inline std::mutex LANGUAGE_PREFERENCES_LOCK;

// Trimmed, ASCII lower-cased, repeats skipped, in the user's order; 1 to 16
// supported codes. An unsupported entry is named as the user typed it.
Result<std::vector<std::string>> validate_language_hints(const std::vector<std::string>& hints);

// English and Bengali.
std::vector<std::string> default_language_hints();

// The stored hints, cleaned; the defaults when nothing valid is stored (the
// stored value is left as it is). Errors: the store could not be opened.
Result<std::vector<std::string>> load_language_preferences(const framework::AppHandle& app);

// IPC: validates and stores the hints; a failed save leaves the store as it
// was, in memory and on disk.
Result<SttLanguagePreferences> set_stt_language_preferences(const framework::AppHandle& app,
                                                            const std::vector<std::string>& language_hints);
Result<SttLanguagePreferences> get_stt_language_preferences(const framework::AppHandle& app);

}  // namespace quorvel::stt_engine
