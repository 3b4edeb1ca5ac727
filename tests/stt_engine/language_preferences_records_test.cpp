/*
 * Converts the language preferences from JSON and back, accepting the single field by name or by
 * position and refusing wrong shapes with exact messages. Whether a hint is a supported language
 * plays no part at this level.
 */
#include "stt_engine/language_preferences.h"

#include <gtest/gtest.h>

#include "support/record_expect.h"

namespace quorvel::stt_engine {
namespace {

using quorvel::testing::has_error;
using quorvel::testing::value_of;

TEST(SttLanguagePreferencesTest, Decodes) {
  struct Case {
    const char* value;
    std::vector<std::string> hints;
  };
  // The array form lists the fields in order, so [["fr"]] is one field holding the list ["fr"]. An
  // unknown key such as "x" is ignored, and an empty list is valid here.
  const Case cases[] = {
      {R"({"languageHints":["en","de"]})", {"en", "de"}},
      {R"({"languageHints":[],"x":1})", {}},
      {R"([["fr"]])", {"fr"}},
  };
  for (const auto& c : cases) {
    auto prefs = stt_language_preferences_from_value(value_of(c.value));
    ASSERT_TRUE(prefs) << c.value << ": " << prefs.error();
    EXPECT_EQ(prefs->languageHints, c.hints);
  }
}

TEST(SttLanguagePreferencesTest, Refuses) {
  struct Case {
    const char* value;
    const char* error;
  };
  // Names must match in case, so "languagehints" leaves the field missing. The array form needs
  // exactly one element: [] has 0 and [[],[]] has 2, and each has its own message.
  const Case cases[] = {
      {"{}", "missing field `languageHints`"},
      {R"({"languagehints":["en"]})", "missing field `languageHints`"},
      {R"({"languageHints":["en",3]})", "invalid type: integer `3`, expected a string"},
      {R"({"languageHints":"en"})", R"(invalid type: string "en", expected a sequence)"},
      {"[]", "invalid length 0, expected struct SttLanguagePreferences with 1 element"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has_error(stt_language_preferences_from_value(value_of(c.value)), c.error)) << c.value;
}

TEST(SttLanguagePreferencesTest, Writes) {
  SttLanguagePreferences prefs{{"en", "pt-BR"}};
  EXPECT_EQ(stt_language_preferences_to_json(prefs), R"({"languageHints":["en","pt-BR"]})");
  EXPECT_EQ(json::to_text(stt_language_preferences_to_value(prefs)), R"({"languageHints":["en","pt-BR"]})");
  EXPECT_EQ(stt_language_preferences_to_json({}), R"({"languageHints":[]})");
  EXPECT_EQ(stt_language_preferences_from_value(stt_language_preferences_to_value(prefs)), prefs);
}

}  // namespace
}  // namespace quorvel::stt_engine
