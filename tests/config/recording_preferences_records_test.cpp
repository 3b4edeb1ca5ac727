/*
 * Checks how recording preferences and recording arguments are decoded from JSON values, and how
 * preferences are written back. Decoding takes an object or an array in declaration order, fills
 * what may be left out and otherwise answers an exact error text. Writing has two forms that
 * differ in key order: text in declaration order, and a JSON value whose keys are sorted. A round
 * trip through the value form must give back an equal record.
 */
#include "config/recording_preferences.h"

#include <gtest/gtest.h>

#include "support/record_expect.h"

namespace quorvel::config {
namespace {

using quorvel::testing::has_error;
using quorvel::testing::value_of;

TEST(RecordingPreferencesTest, DecodesWithDefaults) {
  // What the short inputs must decode to: no devices, consent required, no automatic detection.
  // The initialiser follows the declaration order, which is also the order of the array form.
  RecordingPreferences minimal{"/rec", true, "mp4", std::nullopt, std::nullopt, true, false};
  struct Case {
    const char* value;
    RecordingPreferences expected;
  };
  // The first three fields are required, and an array may stop after them. For a device, null is
  // the same as leaving it out, while "" stays an empty string and is not turned into "none". The
  // unknown key "x" is ignored.
  const Case cases[] = {
      {R"({"save_folder":"/rec","auto_save":true,"file_format":"mp4"})", minimal},
      {R"(["/rec",true,"mp4"])", minimal},
      {R"({"save_folder":"/rec","auto_save":true,"file_format":"mp4","preferred_mic_device":null})", minimal},
      {R"(["/rec",true,"mp4",null])", minimal},
      {R"({"save_folder":"/rec","auto_save":false,"file_format":"wav","preferred_mic_device":"",)"
       R"("preferred_system_device":"Speakers","require_consent_ack":false,"auto_detect_meetings":true,"x":[1]})",
       {"/rec", false, "wav", "", "Speakers", false, true}},
      {R"(["/rec",false,"wav","Mic","Out",false,true])", {"/rec", false, "wav", "Mic", "Out", false, true}},
  };
  for (const auto& c : cases) {
    auto prefs = recording_preferences_from_value(value_of(c.value));
    ASSERT_TRUE(prefs) << c.value << ": " << prefs.error();
    EXPECT_EQ(*prefs, c.expected) << c.value;
  }
}

TEST(RecordingPreferencesTest, RefusesBadValues) {
  struct Case {
    const char* value;
    const char* error;
  };
  // A switch may be left out but not be null, unlike a device. With several fields missing the
  // first in declaration order is named: with save_folder alone that is `auto_save`, not
  // `file_format`. An array needs at least 3 elements, so 2 is too short, and at most 7, so 8 is
  // too long.
  const Case cases[] = {
      {R"({"save_folder":"/rec","auto_save":true})", "missing field `file_format`"},
      {R"({"save_folder":"/rec"})", "missing field `auto_save`"},
      {R"({"save_folder":"/rec","auto_save":true,"file_format":"mp4","require_consent_ack":null})",
       "invalid type: null, expected a boolean"},
      {R"({"save_folder":"/rec","auto_save":true,"file_format":"mp4","auto_detect_meetings":null})",
       "invalid type: null, expected a boolean"},
      {R"({"save_folder":7,"auto_save":true,"file_format":"mp4"})",
       "invalid type: integer `7`, expected path string"},
      // Keys are visited in sorted order: auto_save before save_folder.
      {R"({"save_folder":7,"auto_save":"yes","file_format":"mp4"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"(["/rec",true])", "invalid length 2, expected struct RecordingPreferences with 7 elements"},
      {R"(["/rec",true,"mp4",null,null,true,false,1])", "invalid length 8, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct RecordingPreferences"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has_error(recording_preferences_from_value(value_of(c.value)), c.error)) << c.value;
}

TEST(RecordingPreferencesTest, LaterOfRepeatedKeysWins) {
  auto prefs = recording_preferences_from_value(
      value_of(R"({"save_folder":"/r","auto_save":true,"auto_save":false,"file_format":"mp4"})"));
  ASSERT_TRUE(prefs) << prefs.error();
  // The input sets the key to true and then to false; a repeated key is no error.
  EXPECT_FALSE(prefs->auto_save);
}

TEST(RecordingPreferencesTest, WritesTextInDeclarationOrderAndValueSorted) {
  // One device is absent and the other is an empty string, so that the output has to keep null and
  // "" apart.
  RecordingPreferences prefs{"/home/u/Music/quorvel-recordings", true, "mp4", std::nullopt, "", true, false};
  auto text = recording_preferences_to_json(prefs);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            R"({"save_folder":"/home/u/Music/quorvel-recordings","auto_save":true,"file_format":"mp4",)"
            R"("preferred_mic_device":null,"preferred_system_device":"","require_consent_ack":true,)"
            R"("auto_detect_meetings":false})");
  auto value = recording_preferences_to_value(prefs);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(json::to_text(*value),
            R"({"auto_detect_meetings":false,"auto_save":true,"file_format":"mp4","preferred_mic_device":null,)"
            R"("preferred_system_device":"","require_consent_ack":true,"save_folder":"/home/u/Music/quorvel-recordings"})");
  auto back = recording_preferences_from_value(*value);
  ASSERT_TRUE(back) << back.error();
  // Holds just if the empty device name comes back as "" and the absent one as absent.
  EXPECT_EQ(*back, prefs);
}

TEST(RecordingPreferencesTest, PathThatIsNotUtf8CannotBeWritten) {
  // The bytes 0xff and 0xfe cannot occur in UTF-8. The record can hold such a path, as Linux
  // allows it, but a JSON string cannot, so both writers answer an error instead of altering the
  // path.
  RecordingPreferences prefs{std::string("/rec/\xff\xfe"), true, "mp4", std::nullopt, std::nullopt, true, false};
  EXPECT_TRUE(has_error(recording_preferences_to_json(prefs), "path contains invalid UTF-8 characters"));
  EXPECT_TRUE(has_error(recording_preferences_to_value(prefs), "path contains invalid UTF-8 characters"));
}

TEST(RecordingArgsTest, ObjectOrArrayOfOne) {
  EXPECT_EQ(recording_args_from_value(value_of(R"({"save_path":"/x","other":1})")), RecordingArgs{"/x"});
  EXPECT_EQ(recording_args_from_value(value_of(R"(["/x"])")), RecordingArgs{"/x"});
  // An empty array is reported by its length, an empty object by the name of the missing field.
  EXPECT_TRUE(has_error(recording_args_from_value(value_of("[]")),
                        "invalid length 0, expected struct RecordingArgs with 1 element"));
  EXPECT_TRUE(has_error(recording_args_from_value(value_of("{}")), "missing field `save_path`"));
}

}  // namespace
}  // namespace quorvel::config
