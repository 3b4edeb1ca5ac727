/*
 * Checks how notification and settings records are decoded from JSON and written back, down to the
 * wording of each refusal. Most tests are tables: a helper takes a known good text, swaps or drops
 * one member, and the result goes through a decoder, so a row fails for that one member alone.
 * Decoders that take a parsed value get it from value_of and are checked with has_error;
 * parse_notification_settings takes raw text and is checked with has_text_error. The two default
 * texts serve both as the expected output of the writers and as the base that settings_with edits,
 * so a changed default or key order reaches many tests at once.
 */
#include "notifications/notification_records.h"

#include <functional>

#include <gtest/gtest.h>

#include "support/record_expect.h"

namespace quorvel::notifications {
namespace {

using quorvel::testing::has_error;
using quorvel::testing::has_text_error;
using quorvel::testing::value_of;

namespace nt = notification_type;
namespace to = notification_timeout;

// A valid notification object with one member replaced (or added).
std::string notification_with(const std::string& key, const std::string& json) {
  // The second column is JSON text, not a plain value, which is why strings carry their own
  // quotes. id and icon are absent from the list, so the unedited object also shows that both may
  // be left out.
  std::string members[][2] = {{"title", R"("T")"},          {"body", R"("B")"},
                              {"notification_type", R"("Test")"}, {"priority", R"("Normal")"},
                              {"timeout", R"("Default")"}, {"sound", "true"},
                              {"actions", "[]"}};
  std::string text = "{";
  bool replaced = false;
  for (auto& [k, v] : members) {
    if (k == key) {
      replaced = true;
      if (json.empty()) continue;  // left out
      v = json;
    }
    // More than the opening brace means a member is already written. Testing the text and not the
    // loop position keeps the commas right even when the first member, title, is the one left out.
    if (text.size() > 1) text += ",";
    text += "\"" + k + "\":" + v;
  }
  // A key outside the list is appended, as in icon giving ,"icon":"bell.png" after actions. With
  // an empty json nothing is added, so ("id", "") yields the plain base object.
  if (!replaced && !json.empty()) text += ",\"" + key + "\":" + json;
  return text + "}";
}

// Pins what a caller gets without setting anything but body and type. Comparing against optional
// and variant values checks that id and icon are unset, not merely empty.
TEST(NotificationTest, AppNotificationDefaults) {
  Notification n = new_app_notification("Recording has been stopped and saved",
                                         NotificationType{nt::RecordingStopped{}});
  EXPECT_EQ(n.title, "Quorvel");
  EXPECT_EQ(n.body, "Recording has been stopped and saved");
  EXPECT_EQ(n.notification_type, NotificationType{nt::RecordingStopped{}});
  EXPECT_EQ(n.id, std::nullopt);
  EXPECT_EQ(n.icon, std::nullopt);
  EXPECT_EQ(n.priority, NotificationPriority::Normal);
  EXPECT_EQ(n.timeout, NotificationTimeout{to::Default{}});
  EXPECT_TRUE(n.sound);
  EXPECT_TRUE(n.actions.empty());

  // Comparing whole records shows that the two constructors differ in the title alone: after the
  // title is overwritten, every compared field has to match.
  Notification custom = new_notification("Recording", "started", NotificationType{nt::RecordingStarted{}});
  Notification expected = new_app_notification("started", NotificationType{nt::RecordingStarted{}});
  expected.title = "Recording";
  EXPECT_EQ(custom, expected);
}

// Variants without a payload are accepted both as a bare string and as a one-key object holding
// null, while those with a payload need the object form, such as {"Seconds":30}. An unknown key is
// skipped along with whatever is nested in it.
TEST(NotificationTest, DecodesEveryFieldForm) {
  struct Case {
    std::string key;
    std::string json;
    std::function<bool(const Notification&)> check;
  };
  const Case cases[] = {
      {"id", "", [](auto& n) { return !n.id && !n.icon; }},
      {"id", "null", [](auto& n) { return !n.id; }},
      {"icon", R"("bell.png")", [](auto& n) { return n.icon == "bell.png"; }},
      {"timeout", R"({"Seconds":30})",
       [](auto& n) { return n.timeout == NotificationTimeout{to::Seconds{{30}}}; }},
      {"timeout", R"({"Seconds":0})",
       [](auto& n) { return n.timeout == NotificationTimeout{to::Seconds{{0}}}; }},
      {"timeout", R"({"Never":null})", [](auto& n) { return std::holds_alternative<to::Never>(n.timeout); }},
      {"priority", R"({"Normal":null})", [](auto& n) { return n.priority == NotificationPriority::Normal; }},
      {"priority", R"({"Low":null})", [](auto& n) { return n.priority == NotificationPriority::Low; }},
      {"priority", R"("Critical")", [](auto& n) { return n.priority == NotificationPriority::Critical; }},
      {"notification_type", R"({"SystemError":"disk full"})",
       [](auto& n) { return n.notification_type == NotificationType{nt::SystemError{{"disk full"}}}; }},
      {"notification_type", R"({"MeetingReminder":10})",
       [](auto& n) { return n.notification_type == NotificationType{nt::MeetingReminder{{10}}}; }},
      {"notification_type", R"({"Test":null})",
       [](auto& n) { return std::holds_alternative<nt::Test>(n.notification_type); }},
      {"actions", R"([["a","Open","Button"],{"id":"b","title":"Answer","action_type":{"Reply":null}}])",
       [](auto& n) {
         // One action arrives as a positional array and the other as an object, with its type in
         // the null-payload form, so a single list covers both layouts and keeps their order.
         return n.actions == std::vector<NotificationAction>{
                                 {"a", "Open", NotificationActionType::Button},
                                 {"b", "Answer", NotificationActionType::Reply}};
       }},
      {"extra", R"({"nested":[1,{"x":null}]})", [](auto& n) { return n.title == "T"; }},
  };
  for (const auto& c : cases) {
    std::string text = notification_with(c.key, c.json);
    auto n = notification_from_value(value_of(text));
    // Has to be an ASSERT: the next line dereferences the result, which holds no record after a
    // failed decode.
    ASSERT_TRUE(n) << text << ": " << n.error();
    EXPECT_TRUE(c.check(*n)) << text;
  }
}

// A record may also come as an array, where place replaces name. Leaving out an optional member is
// then impossible: it must be written as null to hold its position, so eight elements are refused
// just as ten are.
TEST(NotificationTest, ArrayFormNeedsAllNinePositions) {
  auto n = notification_from_value(
      value_of(R"([null,"T","B","Test","High",{"Seconds":5},null,false,[]])"));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->priority, NotificationPriority::High);
  EXPECT_EQ(n->timeout, NotificationTimeout{to::Seconds{{5}}});
  EXPECT_FALSE(n->sound);
  EXPECT_TRUE(has_error(notification_from_value(value_of(R"([null,"T","B","Test","High","Never",null,false])")),
                        "invalid length 8, expected struct Notification with 9 elements"));
  EXPECT_TRUE(has_error(notification_from_value(value_of(R"([null,"T","B","Test","High","Never",null,false,[],1])")),
                        "invalid length 10, expected fewer elements in array"));
}

TEST(NotificationTest, RefusesBadFields) {
  struct Case {
    std::string key;
    std::string json;
    std::string error;
  };
  // The message lists the variants in a fixed order, so adding, renaming or reordering a
  // notification type means changing this text too.
  const std::string types =
      "one of `RecordingStarted`, `RecordingStopped`, `RecordingPaused`, `RecordingResumed`, "
      "`TranscriptionComplete`, `MeetingReminder`, `SystemError`, `Test`";
  // The rows separate near misses. A negative integer is an invalid value while 1.5 is an invalid
  // type; an object with no key and one with two keys get the same message; null suits a variant
  // without payload but not SystemError, which needs a string. Variant names are case-sensitive,
  // so "low" is unknown. An empty json, as for sound, removes the member.
  const Case cases[] = {
      {"timeout", R"("Seconds")", "invalid type: unit variant, expected newtype variant"},
      {"timeout", R"({"Seconds":-1})", "invalid value: integer `-1`, expected u64"},
      {"timeout", R"({"Seconds":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"timeout", "5", "invalid type: integer `5`, expected string or map"},
      {"timeout", R"("Forever")", "unknown variant `Forever`, expected one of `Never`, `Seconds`, `Default`"},
      {"priority", R"({"Normal":0})", "invalid type: integer `0`, expected unit"},
      {"priority", R"({"Low":1})", "invalid type: integer `1`, expected unit"},
      {"priority", "{}", "invalid value: map, expected map with a single key"},
      {"priority", R"({"Low":null,"High":null})", "invalid value: map, expected map with a single key"},
      {"priority", "5", "invalid type: integer `5`, expected string or map"},
      {"priority", "[]", "invalid type: sequence, expected string or map"},
      {"priority", R"("low")", "unknown variant `low`, expected one of `Low`, `Normal`, `High`, `Critical`"},
      {"notification_type", R"({"SystemError":3})", "invalid type: integer `3`, expected a string"},
      {"notification_type", R"({"SystemError":null})", "invalid type: null, expected a string"},
      {"notification_type", R"("MeetingReminder")", "invalid type: unit variant, expected newtype variant"},
      {"notification_type", "{}", "invalid value: map, expected map with a single key"},
      {"notification_type", R"("Bogus")", "unknown variant `Bogus`, expected " + types},
      {"actions", R"([{"id":"a","title":"b","action_type":"Submit"}])",
       "unknown variant `Submit`, expected `Button` or `Reply`"},
      {"actions", R"([["a","b"]])", "invalid length 2, expected struct NotificationAction with 3 elements"},
      {"actions", "[3]", "invalid type: integer `3`, expected struct NotificationAction"},
      {"actions", R"([{"id":"a","title":"b"}])", "missing field `action_type`"},
      {"actions", "null", "invalid type: null, expected a sequence"},
      {"sound", "", "missing field `sound`"},
      {"sound", "null", "invalid type: null, expected a boolean"},
      {"sound", "1", "invalid type: integer `1`, expected a boolean"},
      {"id", "5", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    std::string text = notification_with(c.key, c.json);
    EXPECT_TRUE(has_error(notification_from_value(value_of(text)), c.error)) << text;
  }
  EXPECT_TRUE(has_error(notification_from_value(value_of(R"("x")")),
                        R"(invalid type: string "x", expected struct Notification)"));
}

// Each enum decoder can be called without a surrounding notification. The Submit message is the
// same as for an action nested in a list, so no path to the faulty member is put in front of it.
TEST(NotificationTest, EnumDecodersStandAlone) {
  EXPECT_EQ(notification_priority_from_value(value_of(R"("High")")), NotificationPriority::High);
  EXPECT_EQ(notification_action_type_from_value(value_of(R"({"Button":null})")), NotificationActionType::Button);
  EXPECT_EQ(notification_type_from_value(value_of(R"("Test")")), NotificationType{nt::Test{}});
  EXPECT_EQ(notification_timeout_from_value(value_of(R"("Never")")), NotificationTimeout{to::Never{}});
  EXPECT_TRUE(has_error(notification_action_type_from_value(value_of(R"("Submit")")),
                        "unknown variant `Submit`, expected `Button` or `Reply`"));
}

// Compared character for character: two-space indent, one array element per line and no newline
// after the last brace. The key order is part of the expectation as well.
constexpr std::string_view kDefaultPretty = R"({
  "recording_notifications": true,
  "time_based_reminders": true,
  "meeting_reminders": true,
  "respect_do_not_disturb": true,
  "notification_sound": true,
  "system_permission_granted": false,
  "consent_given": false,
  "manual_dnd_mode": false,
  "notification_preferences": {
    "show_recording_started": false,
    "show_recording_stopped": false,
    "show_recording_paused": true,
    "show_recording_resumed": true,
    "show_transcription_complete": true,
    "show_meeting_reminders": true,
    "show_system_errors": true,
    "meeting_reminder_minutes": [
      15,
      5
    ]
  }
})";

// The same settings without whitespace. settings_with looks for a key directly followed by a colon
// and its value, so a space added here would end up inside the value it replaces.
constexpr std::string_view kDefaultCompact =
    R"({"recording_notifications":true,"time_based_reminders":true,"meeting_reminders":true,)"
    R"("respect_do_not_disturb":true,"notification_sound":true,"system_permission_granted":false,)"
    R"("consent_given":false,"manual_dnd_mode":false,"notification_preferences":)"
    R"({"show_recording_started":false,"show_recording_stopped":false,"show_recording_paused":true,)"
    R"("show_recording_resumed":true,"show_transcription_complete":true,"show_meeting_reminders":true,)"
    R"("show_system_errors":true,"meeting_reminder_minutes":[15,5]}})";

TEST(NotificationSettingsTest, DefaultSettingsGoldenTexts) {
  EXPECT_EQ(write_notification_settings_json(default_notification_settings()), kDefaultPretty);
  EXPECT_EQ(serialize_notification_settings(default_notification_settings()), kDefaultCompact);
}

// An empty list must stay empty on both sides: written as [] on one line even in the indented
// layout, and read back as no reminders instead of the default 15 and 5.
TEST(NotificationSettingsTest, FileRoundTripsWithEmptyMinutes) {
  NotificationSettings settings = default_notification_settings();
  settings.manual_dnd_mode = true;
  settings.notification_preferences.show_recording_started = true;
  settings.notification_preferences.meeting_reminder_minutes.clear();
  std::string pretty = write_notification_settings_json(settings);
  EXPECT_NE(pretty.find(R"("meeting_reminder_minutes": [])"), std::string::npos) << pretty;
  EXPECT_NE(serialize_notification_settings(settings).find(R"("meeting_reminder_minutes":[]})"),
            std::string::npos);
  // One parser reads both layouts, so whitespace between tokens must not affect the result.
  for (const auto& text : {pretty, serialize_notification_settings(settings)}) {
    auto back = parse_notification_settings(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, settings);
  }
}

// The default compact text with one member of the settings or preferences
// object removed or replaced.
std::string settings_with(std::string_view key, std::string_view json) {
  std::string text(kDefaultCompact);
  // The opening quote matters: with it, meeting_reminders does not match inside
  // show_meeting_reminders, which also ends in that name. The key has to be one that occurs in the
  // default text, since the position found is used directly.
  std::string needle = "\"" + std::string(key) + "\":";
  size_t at = text.find(needle);
  size_t end = at + needle.size();
  int depth = 0;
  // Moves end to the first character after the value. Commas inside brackets are skipped because
  // depth is above zero there. For [15,5]}} the depth goes to 1 and back to 0, and the scan stops
  // at the first brace after the list. Quotes are not tracked, which is enough because the default
  // text has no string values.
  while (end < text.size()) {
    char c = text[end];
    if (c == '[' || c == '{') ++depth;
    // A closing bracket met at depth 0 belongs to the enclosing object and ends the value; at a
    // greater depth it closes a bracket of the value itself, and the decrement records that.
    if ((c == ']' || c == '}') && depth-- == 0) break;
    if (c == ',' && depth == 0) break;
    ++end;
  }
  if (json.empty()) {
    // Removing a member must take exactly one comma with it. Usually that is the one after it; for
    // the last member of an object it is the one before, so the erase starts one character
    // earlier. The count is the same both times: for "manual_dnd_mode":false it is 23 characters
    // plus the comma.
    bool trailing_comma = text[end] == ',';
    text.erase(trailing_comma ? at : at - 1, end - at + 1);
  } else {
    // The replacement goes in as raw text and is not checked, which lets callers add a second
    // member after the value, for example false,"theme":"dark".
    text.replace(at + needle.size(), end - at - needle.size(), json);
  }
  return text;
}

TEST(NotificationSettingsTest, ValueDecoderCases) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // Minutes must be written as integers: 15.0 is refused although it is whole, and 1e3 is reported
  // as 1000.0 because it was read as a floating point number. 2000 decodes, since the decoder sets
  // no limit of one day; that limit shows up when settings are submitted by command. The array
  // rows cover the positional layout for the preferences, the settings and both together.
  const Case cases[] = {
      {settings_with("manual_dnd_mode", ""), "missing field `manual_dnd_mode`"},
      {settings_with("consent_given", ""), "missing field `consent_given`"},
      {settings_with("notification_sound", "1"), "invalid type: integer `1`, expected a boolean"},
      {settings_with("show_system_errors", ""), "missing field `show_system_errors`"},
      {settings_with("meeting_reminder_minutes", "[15.0]"), "invalid type: floating point `15.0`, expected u64"},
      {settings_with("meeting_reminder_minutes", "[-5]"), "invalid value: integer `-5`, expected u64"},
      {settings_with("meeting_reminder_minutes", "[1e3]"), "invalid type: floating point `1000.0`, expected u64"},
      {settings_with("meeting_reminder_minutes", R"(["15"])"), R"(invalid type: string "15", expected u64)"},
      {settings_with("meeting_reminder_minutes", "null"), "invalid type: null, expected a sequence"},
      {settings_with("meeting_reminder_minutes", "[2000]"), ""},
      {settings_with("meeting_reminder_minutes", "[]"), ""},
      {settings_with("notification_preferences", "[false,false,true,true,true,true,true,[15,5]]"), ""},
      {settings_with("notification_preferences", "[false,false,true,true,true,true,true]"),
       "invalid length 7, expected struct NotificationPreferences with 8 elements"},
      {"[true,true,true,true,true,false,false,false,[false,false,true,true,true,true,true,[15,5]]]", ""},
      {"[true,true,true,true,true,false,false,false]",
       "invalid length 8, expected struct NotificationSettings with 9 elements"},
      {"[true,true,true,true,true,false,false,false,[false,false,true,true,true,true,true,[]],true]",
       "invalid length 10, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct NotificationSettings"},
  };
  for (const auto& c : cases) {
    auto settings = notification_settings_from_value(value_of(c.text));
    if (c.error.empty())
      EXPECT_TRUE(settings) << c.text << ": " << settings.error();
    else
      EXPECT_TRUE(has_error(settings, c.error)) << c.text;
  }
}

// With two keys gone, the error names the one that comes first in the written order, so the
// message is predictable however many are missing.
TEST(NotificationSettingsTest, BothMissingNamesTheEarlierKey) {
  std::string text = settings_with("manual_dnd_mode", "");
  // The literal includes the trailing comma, so its size erases exactly one whole member and
  // leaves valid JSON behind.
  size_t at = text.find(R"("consent_given":false,)");
  text.erase(at, std::string_view(R"("consent_given":false,)").size());
  EXPECT_TRUE(has_error(notification_settings_from_value(value_of(text)), "missing field `consent_given`"));
}

// Unknown keys are tolerated on reading, but the record has no place for them, so the next write
// drops them.
TEST(NotificationSettingsTest, ExtraKeyIsNotWrittenBack) {
  std::string text = settings_with("manual_dnd_mode", R"(false,"theme":"dark")");
  auto settings = notification_settings_from_value(value_of(text));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, default_notification_settings());
  EXPECT_EQ(write_notification_settings_json(*settings), kDefaultPretty);
}

TEST(NotificationSettingsTest, TextDecoderCases) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Whole-text cases. The duplicate row relies on settings_with pasting raw text, which puts two
  // manual_dnd_mode members in one object. Leftover characters after the closing brace and a text
  // with nothing in it are errors too.
  const Case cases[] = {
      {settings_with("manual_dnd_mode", ""), "missing field `manual_dnd_mode`"},
      {settings_with("notification_sound", ""), "missing field `notification_sound`"},
      {settings_with("meeting_reminder_minutes", "[1.5]"), "invalid type: floating point `1.5`, expected u64"},
      {settings_with("manual_dnd_mode", R"(false,"manual_dnd_mode":true)"), "duplicate field `manual_dnd_mode`"},
      {std::string(kDefaultCompact) + " x", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has_text_error(parse_notification_settings(c.text), c.error)) << c.text;
  // In contrast to the stray x above, spaces and line ends after the object are accepted, so a
  // file that ends in a newline still loads.
  auto padded = parse_notification_settings(std::string(kDefaultPretty) + "\n  \r\n");
  ASSERT_TRUE(padded) << padded.error();
  EXPECT_EQ(*padded, default_notification_settings());
}

// The keys come out in alphabetical order, not in the order in which the initializer fills the
// fields.
TEST(NotificationStatsTest, ValueListsKeysSorted) {
  NotificationStats stats{true, true, false, false, true, false};
  EXPECT_EQ(json::to_text(notification_stats_to_value(stats)),
            R"({"consent_given":true,"manual_dnd_active":false,"meeting_reminders_enabled":false,)"
            R"("recording_notifications_enabled":true,"system_dnd_active":false,"system_permission_granted":true})");
}

}  // namespace
}  // namespace quorvel::notifications
