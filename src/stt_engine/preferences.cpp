/*
 * Cleans a list of language codes and keeps it in a JSON store. Saving validates first, so a
 * refused list never reaches the store; loading validates the stored list again and falls back to
 * the defaults when it fails. Both hold one non-recursive mutex while they use the store, and
 * get_stt_language_preferences takes it through load_language_preferences, so a caller must not
 * already hold it.
 */
#include "stt_engine/preferences.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/ascii.h"
#include "base/log.h"
#include "base/unicode.h"
#include "framework/plugins/store.h"

namespace quorvel::stt_engine {

namespace {

constexpr std::string_view kPreferencesTarget = "app_lib::stt_engine::preferences";

bool is_supported(std::string_view code) {
  return std::find(kSupportedLanguageCodes.begin(), kSupportedLanguageCodes.end(), code) !=
         kSupportedLanguageCodes.end();
}

}  // namespace

Result<std::vector<std::string>> validate_language_hints(const std::vector<std::string>& hints) {
  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  // {" EN ", "en", "", "de"} gives {"en", "de"}: the blank is dropped, and the second "en" is a
  // repeat once the first is lower-cased.
  for (const auto& hint : hints) {
    std::string_view trimmed = unicode::trim(hint);
    if (trimmed.empty()) continue;
    std::string code = ascii::lower(trimmed);
    // Repeats are skipped before the other tests, so they never count
    // towards the limit.
    if (!seen.insert(code).second) continue;
    if (!is_supported(code)) return Errf("Unsupported transcription language: {}", trimmed);
    // Tested before the append, so 16 distinct codes pass and a 17th supported one fails.
    if (result.size() == kMaxLanguageHints)
      return Errf("Choose at most {} transcription languages.", kMaxLanguageHints);
    result.push_back(std::move(code));
  }
  if (result.empty()) return Err("Choose at least one transcription language.");
  return result;
}

std::vector<std::string> default_language_hints() { return {"en", "bn"}; }

Result<std::vector<std::string>> load_language_preferences(const framework::AppHandle& app) {
  std::lock_guard lock(LANGUAGE_PREFERENCES_LOCK);
  auto store = TRY(framework::plugins::open_store(app, kLanguagePreferencesStoreFile));
  auto stored = store->get(kLanguagePreferencesKey);
  // Nothing stored yet is a normal state and gives the defaults silently; the warnings below are
  // for a value that is present but unusable.
  if (!stored) return default_language_hints();
  auto prefs = stt_language_preferences_from_value(*stored);
  if (!prefs) {
    log::warn(kPreferencesTarget, "stt: invalid saved language preferences ({}); using English + Bengali",
              prefs.error());
    return default_language_hints();
  }
  auto hints = validate_language_hints(prefs->languageHints);
  if (!hints) {
    log::warn(kPreferencesTarget, "stt: invalid saved language hints ({}); using English + Bengali", hints.error());
    return default_language_hints();
  }
  return hints;
}

Result<SttLanguagePreferences> set_stt_language_preferences(const framework::AppHandle& app,
                                                            const std::vector<std::string>& language_hints) {
  SttLanguagePreferences prefs{.languageHints = TRY(validate_language_hints(language_hints))};
  std::lock_guard lock(LANGUAGE_PREFERENCES_LOCK);
  auto store = TRY(framework::plugins::open_store(app, kLanguagePreferencesStoreFile));
  // Kept for the rollback, because set changes the store before save has succeeded. An empty
  // optional means the key was absent, and the rollback then removes it again.
  std::optional<json::Value> previous = store->get(kLanguagePreferencesKey);
  store->set(kLanguagePreferencesKey, stt_language_preferences_to_value(prefs));
  if (auto saved = store->save(); !saved) {
    if (previous)
      store->set(kLanguagePreferencesKey, std::move(*previous));
    else
      store->remove(kLanguagePreferencesKey);
    return Errf("Failed to save transcription language preferences: {}", saved.error());
  }
  return prefs;
}

Result<SttLanguagePreferences> get_stt_language_preferences(const framework::AppHandle& app) {
  return SttLanguagePreferences{.languageHints = TRY(load_language_preferences(app))};
}

}  // namespace quorvel::stt_engine
