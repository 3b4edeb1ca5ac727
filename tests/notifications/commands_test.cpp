/*
 * Runs the notification commands by name with JSON arguments, and calls the start-up, manual and
 * recording functions directly, then checks the reply, the notifications handed to the notifier,
 * the settings file and the log. The fixture holds the shared state, above all the slot `manager`,
 * which is empty until a test installs a manager or the code under test makes one. The path taken
 * depends on that slot: with a manager, calls go to it and its settings in memory; without one,
 * commands answer with an error or false, while the recording functions make a manager or fall
 * back to the plugin. Wrapped paths steer manager creation into races and failures.
 */
#include "notifications/commands.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/log.h"
#include "notifications/notification_fixture.h"
#include "support/log_expect.h"

namespace quorvel::notifications {
namespace {

namespace fs = std::filesystem;

using shell::testing::err;
using shell::testing::ok;
using quorvel::notifications::testing::allowed_settings;
using quorvel::notifications::testing::NotificationFixture;
using NotificationCommandsTest = NotificationFixture;

// RecordingPaused at Normal priority passes the gate under allowed_settings(), so a show that
// fails to appear can be put down to the setting a test has changed.
constexpr const char* kShowPayload =
    R"({"notification":{"title":"Hello","body":"World","notification_type":"RecordingPaused",)"
    R"("priority":"Normal","timeout":"Default","sound":true,"actions":[]}})";

// The command takes the record under a "settings" key. The compact text used here is also what
// get_notification_settings answers, whereas the file is compared with
// write_notification_settings_json.
std::string settings_payload(const NotificationSettings& s) {
  return R"({"settings":)" + serialize_notification_settings(s) + "}";
}

// Paths whose configuration folder runs `hook` before answering, standing
// in for another task that acts meanwhile; or fails the first `failures`
// times it is asked.
class HookedPaths final : public platform::Paths {
 public:
  // `inner` is kept by reference, so it must outlive this object. An empty hook is allowed, as is
  // a failure count of 0, which forwards from the first call on.
  HookedPaths(const platform::FixedPaths& inner, std::function<void()> hook, int failures = 0)
      : inner_(inner), hook_(std::move(hook)), failures_(failures) {}
  Result<fs::path> app_data_dir() const override { return inner_.app_data_dir(); }
  // The hook runs before the failure count is looked at, so one object can do both. With failures
  // = 1 the first call returns the error and the second returns the inner folder.
  Result<fs::path> config_dir() const override {
    // The exchange empties the member before the hook is called, so the hook runs once however
    // often the folder is asked for, and it could ask for the folder itself without calling itself
    // again.
    if (hook_) std::exchange(hook_, nullptr)();
    if (failures_ > 0) {
      --failures_;
      // This text does not reach the replies or log lines tested below: callers report "Could not
      // find config directory" in its place.
      return Err("no folder");
    }
    return inner_.config_dir();
  }
  Result<fs::path> music_dir() const override { return inner_.music_dir(); }
  Result<fs::path> documents_dir() const override { return inner_.documents_dir(); }
  Result<fs::path> downloads_dir() const override { return inner_.downloads_dir(); }
  Result<fs::path> resource_dir() const override { return inner_.resource_dir(); }

 private:
  const platform::FixedPaths& inner_;
  // Both counters of state are mutable because config_dir() is const in the interface yet has to
  // use up the hook and the failures.
  mutable std::function<void()> hook_;
  mutable int failures_;
};

// No manager is installed here, so each call finds the slot empty. Only the readiness query treats
// that as an answer, false; the other commands return the same error text.
TEST_F(NotificationCommandsTest, EveryCommandWithAnEmptySlot) {
  const std::string none = "Notification manager not initialized";
  struct Case {
    const char* command;
    std::string payload;
    const char* opening;  // the line written before the slot is looked at, or ""
    shell::testing::Reply reply;
  };
  const Case cases[] = {
      {"get_notification_stats", "{}", "", err(none)},
      {"is_notification_system_ready", "{}", "", ok("false")},
      {"set_notification_consent", R"({"consent":true})", "Setting notification consent: true", err(none)},
      {"set_manual_dnd", R"({"enabled":true})", "Setting manual DND mode: true", err(none)},
      {"get_system_dnd_status", "{}", "", err(none)},
      {"is_dnd_active", "{}", "", err(none)},
      {"request_notification_permission", "{}", "Requesting notification permission", err(none)},
      {"show_notification", kShowPayload, "Showing custom notification: Hello", err(none)},
      {"notify_meeting_started", R"({"title":"Standup"})", "Showing meeting-started prompt for 'Standup'", err(none)},
      {"show_test_notification", "{}", "Showing test notification", err(none)},
      {"clear_notifications", "{}", "Clearing all notifications", err(none)},
      {"set_notification_settings", settings_payload(default_notification_settings()),
       "Setting notification settings", err(none)},
      {"get_notification_settings", "{}", "Getting notification settings", err(none)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    log::ScopedCapture capture;
    EXPECT_EQ(call(c.command, c.payload), c.reply);
    // An empty `opening` means the log is not checked for that command. For the others the line
    // must be there although the command then fails, which shows it is written before the slot is
    // looked at.
    if (*c.opening) {
      EXPECT_TRUE(logged(capture, c.opening));
    }
  }
  EXPECT_TRUE(shown().empty());
  // Nothing may create the settings file as a side effect: a command on an empty slot neither
  // makes a manager nor writes defaults.
  EXPECT_FALSE(fs::exists(file()));
}

// Three ways for arguments to be unfit: a field left out, a field of the wrong type, and a
// settings record lacking one of its fields. A manager is installed so that the failure cannot
// come from an empty slot.
TEST_F(NotificationCommandsTest, ArgumentsAreCheckedBeforeTheBody) {
  install(default_notification_settings());
  const std::string before = file_text();
  log::ScopedCapture capture;
  EXPECT_FALSE(call("set_notification_consent", "{}").ok);
  EXPECT_FALSE(call("set_manual_dnd", R"({"enabled":"yes"})").ok);
  std::string lacking = serialize_notification_settings(default_notification_settings());
  // 24 is the length of the text searched for, comma included: 17 for the quoted name, 1 for the
  // colon, 5 for false, 1 for the comma. What remains is still valid JSON with just that field
  // gone. Were the text not found, replace() would throw and the test would fail rather than send
  // a complete record.
  lacking.replace(lacking.find(R"("manual_dnd_mode":false,)"), 24, "");
  EXPECT_FALSE(call("set_notification_settings", R"({"settings":)" + lacking + "}").ok);
  // The log lines of all three commands begin with this word, so one check shows that none of
  // their bodies ran.
  EXPECT_FALSE(logged(capture, "Setting"));
  EXPECT_EQ(file_text(), before);
}

TEST_F(NotificationCommandsTest, StatsAndSettingsAnswerWhatMemoryHolds) {
  install(default_notification_settings());
  EXPECT_EQ(call("get_notification_stats"),
            ok(R"({"consent_given":false,"manual_dnd_active":false,"meeting_reminders_enabled":true,)"
               R"("recording_notifications_enabled":false,"system_dnd_active":false,)"
               R"("system_permission_granted":false})"));
  EXPECT_EQ(call("get_notification_settings"), ok(serialize_notification_settings(default_notification_settings())));
  // A manager in the slot is not enough to be ready; it must also have been initialized.
  EXPECT_EQ(call("is_notification_system_ready"), ok("false"));
  ASSERT_TRUE(manager->initialize());
  EXPECT_EQ(call("is_notification_system_ready"), ok("true"));

  EXPECT_EQ(call("request_notification_permission"), ok("true"));
  EXPECT_EQ(call("set_notification_consent", R"({"consent":true})"), ok("null"));
  EXPECT_EQ(call("set_manual_dnd", R"({"enabled":true})"), ok("null"));
  EXPECT_EQ(call("is_dnd_active"), ok("true"));
  // The desktop's state is reported apart from the manual switch, so it stays false while
  // is_dnd_active, one line earlier, is already true.
  EXPECT_EQ(call("get_system_dnd_status"), ok("false"));
  EXPECT_EQ(call("get_notification_stats"),
            ok(R"({"consent_given":true,"manual_dnd_active":true,"meeting_reminders_enabled":true,)"
               R"("recording_notifications_enabled":false,"system_dnd_active":false,)"
               R"("system_permission_granted":true})"));
  // The three setters above must have reached the file as well as memory. Reading it back through
  // the parser keeps the check free of the file's layout.
  auto in_file = parse_notification_settings(file_text());
  ASSERT_TRUE(in_file);
  EXPECT_TRUE(in_file->manual_dnd_mode && in_file->consent_given && in_file->system_permission_granted);
  // The file is not read: an edit there does not reach the answer.
  write_file(write_notification_settings_json(default_notification_settings()));
  // The file now says do-not-disturb is off, and the answer is still on, so it comes from the
  // manager's memory.
  EXPECT_EQ(call("is_dnd_active"), ok("true"));

  block_writes();
  // rfind(text, 0) == 0 is a "starts with" test. Only the command's own prefix is compared, since
  // the rest describes how the write failed.
  EXPECT_EQ(call("set_manual_dnd", R"({"enabled":false})").body.rfind("Failed to set manual DND: ", 0), 0u);
  EXPECT_EQ(call("set_notification_consent", R"({"consent":false})").body.rfind("Failed to set consent: ", 0), 0u);
  EXPECT_EQ(call("request_notification_permission").body.rfind("Failed to request permission: ", 0), 0u);
  // The failed attempt to switch it off must leave memory as it was, because memory changes only
  // after the file has been written.
  EXPECT_EQ(call("is_dnd_active"), ok("true"));
}

TEST_F(NotificationCommandsTest, SettingsCommandChecksMinutesThenReplacesFileAndMemory) {
  install(default_notification_settings());
  const std::string before = file_text();
  NotificationSettings s = allowed_settings();
  // One value over the limit is enough to refuse the whole record, even beside a good one: 15
  // passes, 1441 is one minute more than 24 * 60 = 1440.
  s.notification_preferences.meeting_reminder_minutes = {15, 1441};
  EXPECT_EQ(call("set_notification_settings", settings_payload(s)),
            err("Failed to update settings: Meeting reminder cannot be more than 24 hours (1440 minutes)"));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(call("get_notification_settings"), ok(serialize_notification_settings(default_notification_settings())));

  // The limit itself is accepted. From here on `s` is the record that both file and memory must
  // hold.
  s.notification_preferences.meeting_reminder_minutes = {1440};
  EXPECT_EQ(call("set_notification_settings", settings_payload(s)), ok("null"));
  EXPECT_EQ(call("get_notification_settings"), ok(serialize_notification_settings(s)));
  EXPECT_EQ(file_text(), write_notification_settings_json(s));

  block_writes();
  NotificationSettings later = s;
  // An empty list passes the minutes check, so the failure that follows can only come from the
  // blocked write.
  later.notification_preferences.meeting_reminder_minutes.clear();
  EXPECT_EQ(call("set_notification_settings", settings_payload(later)).body.rfind("Failed to update settings: ", 0),
            0u);
  // The reply still carries 1440 and not the empty list: the refused record did not get into
  // memory.
  EXPECT_EQ(call("get_notification_settings"), ok(serialize_notification_settings(s)));
}

// A notification held back is a success, "null", just like one that is shown. The replies
// therefore cannot tell the two apart, and the test has to count what the notifier received.
TEST_F(NotificationCommandsTest, ShowingCommandsPassTheGateOrNot) {
  install(allowed_settings());
  EXPECT_EQ(call("show_notification", kShowPayload), ok("null"));
  EXPECT_EQ(call("notify_meeting_started", R"({"title":"Standup"})"), ok("null"));
  // An empty title is not refused; it ends up between the quotes of the body, as the third
  // notification shows.
  EXPECT_EQ(call("notify_meeting_started", R"({"title":""})"), ok("null"));
  ASSERT_EQ(shown().size(), 3u);
  EXPECT_EQ(shown()[0].title, "Hello");
  EXPECT_EQ(shown()[0].body, "World");
  EXPECT_EQ(shown()[1].title, "Meeting started");
  EXPECT_EQ(shown()[1].body, "\"Standup\" started \u2014 record it?");
  EXPECT_EQ(shown()[2].body, "\"\" started \u2014 record it?");

  // Do-not-disturb holds the High prompt back; so does its preference.
  EXPECT_EQ(call("set_manual_dnd", R"({"enabled":true})"), ok("null"));
  EXPECT_EQ(call("notify_meeting_started", R"({"title":"Standup"})"), ok("null"));
  EXPECT_EQ(call("set_manual_dnd", R"({"enabled":false})"), ok("null"));
  NotificationSettings s = allowed_settings();
  // The meeting-started prompt has no switch of its own: it follows the one for meeting reminders.
  // Do-not-disturb is off again in this record, so the switch alone holds the prompt back.
  s.notification_preferences.show_meeting_reminders = false;
  EXPECT_EQ(call("set_notification_settings", settings_payload(s)), ok("null"));
  EXPECT_EQ(call("notify_meeting_started", R"({"title":"Standup"})"), ok("null"));
  // Consent withdrawn: only the test notification gets through.
  s.consent_given = false;
  // Consent off and do-not-disturb on together make the strictest state for the test notification,
  // which must get through both.
  s.manual_dnd_mode = true;
  EXPECT_EQ(call("set_notification_settings", settings_payload(s)), ok("null"));
  EXPECT_EQ(call("show_notification", kShowPayload), ok("null"));
  // Still the three from the start: two prompts and one custom notification have been held back
  // since then.
  EXPECT_EQ(shown().size(), 3u);
  EXPECT_EQ(call("show_test_notification"), ok("null"));
  ASSERT_EQ(shown().size(), 4u);
  EXPECT_EQ(shown()[3].body, "This is a test notification to verify the system is working correctly");
}

// Each layer puts its own prefix before the error it receives: the manager adds "Failed to show
// notification: " to the plugin's text, and the command adds its own in front. For
// show_notification the two prefixes are the same, so the doubled text is expected.
TEST_F(NotificationCommandsTest, PluginFailuresNestTheirTexts) {
  install(allowed_settings());
  notifier->fail_with("service gone");
  EXPECT_EQ(call("show_notification", kShowPayload),
            err("Failed to show notification: Failed to show notification: service gone"));
  EXPECT_EQ(call("notify_meeting_started", R"({"title":"x"})"),
            err("Failed to show meeting-started notification: Failed to show notification: service gone"));
  EXPECT_EQ(call("show_test_notification"),
            err("Failed to show test notification: Failed to show notification: service gone"));
  // The auto-consent function, called directly, gives the same text as the command; its steps
  // before the showing add nothing to the error.
  EXPECT_EQ(test_notification_with_auto_consent_with(handle(), slot(), paths).error(),
            "Failed to show test notification: Failed to show notification: service gone");
}

TEST_F(NotificationCommandsTest, ClearWritesTwoLinesAndRemovesNothing) {
  install(allowed_settings());
  log::ScopedCapture capture;
  EXPECT_EQ(call("clear_notifications"), ok("null"));
  std::vector<std::string> targets;
  // Both layers write the same message, so the targets are what distinguishes them. Comparing the
  // whole list also fixes the order, command first and system second, and fails on a third line.
  for (const auto& r : capture->records())
    if (r.message == "Clearing all notifications") targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"app_lib::notifications::commands", "app_lib::notifications::system"}));
}

TEST_F(NotificationCommandsTest, AutoConsentTestFillsTheSlotAndGrants) {
  // Starting from an empty slot, one call has to make the manager, store it, grant consent and
  // permission, and show the notification.
  ASSERT_TRUE(test_notification_with_auto_consent_with(handle(), slot(), paths));
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].body, "This is a test notification to verify the system is working correctly");
  auto settings = call("get_notification_settings");
  // The two fields are searched for as one piece of text, so this also relies on their being
  // neighbours, in this order, in the serialized record.
  EXPECT_NE(settings.body.find(R"("system_permission_granted":true,"consent_given":true)"), std::string::npos)
      << settings;

  // A consent that cannot be written is logged; the test still shows.
  block_writes();
  log::ScopedCapture capture;
  ASSERT_TRUE(test_notification_with_auto_consent_with(handle(), slot(), paths));
  EXPECT_TRUE(logged(capture, "Failed to set consent: "));
  EXPECT_TRUE(logged(capture, "Failed to request permission: "));
  // One from the first call and one from this call. The grants are attempted before the showing,
  // but their failures do not stop it.
  EXPECT_EQ(shown().size(), 2u);

  manager.reset();
  // A FixedPaths built without arguments has no configuration folder, which makes manager creation
  // fail; the slot must be emptied first or the existing manager would be used.
  platform::FixedPaths gone;
  EXPECT_EQ(test_notification_with_auto_consent_with(handle(), slot(), gone).error(),
            "Failed to initialize manager: Failed to initialize notification manager: Could not find config directory");
  EXPECT_EQ(manager, nullptr);
}

TEST_F(NotificationCommandsTest, ManualInitialisationKeepsAManagerStoredMeanwhile) {
  log::ScopedCapture capture;
  ASSERT_TRUE(initialize_notification_manager_manual_with(handle(), slot(), paths));
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->is_initialized());
  EXPECT_TRUE(logged(capture, "Notification manager initialized successfully via manual command"));
  // With one there already: nothing else happens.
  auto first = manager;
  capture->clear();
  ASSERT_TRUE(initialize_notification_manager_manual_with(handle(), slot(), paths));
  EXPECT_EQ(manager, first);
  // The whole captured text is compared, not a part of it, so any further line, such as one about
  // creating a manager, would fail here.
  EXPECT_EQ(capture->text(), "Manual initialization of notification manager requested\n");

  // Another task stores its manager while this one is being made.
  manager.reset();
  std::shared_ptr<NotificationManager> other = make_manager();
  // The hook fires when manager creation asks for the configuration folder, which is after the
  // slot was found empty and before the new manager is stored. It takes `mutex` on the calling
  // thread, so the code under test must not hold that lock while it creates a manager.
  HookedPaths racing(paths, [&] {
    std::unique_lock lock(mutex);
    manager = other;
  });
  ASSERT_TRUE(initialize_notification_manager_manual_with(handle(), slot(), racing));
  // The slot has to be looked at again before storing. Without that second look the newly made
  // manager would replace `other`, and callers could end up holding different managers.
  EXPECT_EQ(manager, other);

  manager.reset();
  platform::FixedPaths gone;
  capture->clear();
  EXPECT_EQ(initialize_notification_manager_manual_with(handle(), slot(), gone).error(),
            "Failed to initialize notification manager: Could not find config directory");
  EXPECT_TRUE(logged(capture, "Failed to initialize notification manager manually: Could not find config directory"));
  EXPECT_EQ(manager, nullptr);
}

TEST_F(NotificationCommandsTest, RecordingStartedGoesThroughTheSlotsManager) {
  NotificationSettings s = allowed_settings();
  // This switch is off even in allowed_settings(), so it has to be set for anything to show.
  s.notification_preferences.show_recording_started = true;
  install(s);
  log::ScopedCapture capture;
  ASSERT_TRUE(show_recording_started_notification(handle(), slot(), "Planning", paths));
  // The optional name is logged as Some("...") with quotes, and as None when there is no name.
  EXPECT_TRUE(logged(capture, "Attempting to show recording started notification for meeting: Some(\"Planning\")"));
  EXPECT_TRUE(logged(capture, "Notification manager found, showing recording started notification"));
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].title, "Quorvel");
  EXPECT_EQ(shown()[0].body, "Recording started for meeting: Planning");
}

TEST_F(NotificationCommandsTest, RecordingStartedMakesAManagerOrKeepsOneStoredMeanwhile) {
  // Empty slot, first launch: the new manager keeps consent false in memory
  // and the switch is off, so nothing shows.
  log::ScopedCapture capture;
  ASSERT_TRUE(show_recording_started_notification(handle(), slot(), std::nullopt, paths));
  EXPECT_TRUE(logged(capture, "for meeting: None"));
  EXPECT_TRUE(logged(capture, "Notification manager not initialized, initializing now..."));
  EXPECT_TRUE(logged(capture, "🚫 Recording started notification is disabled, skipping"));
  // The manager made on the way stays in the slot even though the notification was skipped, so the
  // next call finds it there.
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(shown().empty());

  // A manager prepared by another task meanwhile is the one that shows.
  NotificationSettings s = allowed_settings();
  s.notification_preferences.show_recording_started = true;
  write_file(write_notification_settings_json(s));
  manager.reset();
  // The order matters: `prepared` is made while the file has the switch on, then the file goes
  // back to the defaults, where it is off. A manager created during the call would read the
  // defaults and show nothing, so one notification shown proves that the stored manager was used.
  std::shared_ptr<NotificationManager> prepared = make_manager();
  write_file(write_notification_settings_json(default_notification_settings()));
  HookedPaths racing(paths, [&] {
    std::unique_lock lock(mutex);
    manager = prepared;
  });
  ASSERT_TRUE(show_recording_started_notification(handle(), slot(), std::nullopt, racing));
  EXPECT_EQ(manager, prepared);
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].body, "Recording has started. Please inform others in the meeting that you are recording.");
}

TEST_F(NotificationCommandsTest, RecordingStartedFallsBackToThePluginWithoutAManager) {
  // The file allows the notification while consent is off and do-not-disturb
  // on: the fallback reads only the switch.
  NotificationSettings s = default_notification_settings();
  s.manual_dnd_mode = true;
  s.notification_preferences.show_recording_started = true;
  write_file(write_notification_settings_json(s));
  struct Case {
    const char* name;
    bool switch_on;
    const char* plugin_error;  // "" : shows
    const char* reply_error;   // "" : success
    const char* line;
  };
  const Case cases[] = {
      {"shown", true, "", "", "Successfully showed fallback notification: Quorvel"},
      {"plugin fails", true, "service gone", "Failed to show notification: service gone",
       "Failed to show fallback notification: service gone"},
      {"switch off", false, "", "", "Recording started notification is disabled in settings, skipping fallback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.notification_preferences.show_recording_started = c.switch_on;
    write_file(write_notification_settings_json(s));
    // Passing nullopt clears the failure left by the case before; without it "switch off" would
    // still run with a failing plugin.
    notifier->fail_with(*c.plugin_error ? std::optional<std::string>(c.plugin_error) : std::nullopt);
    const std::size_t before = shown().size();
    // One failure is exactly what this path needs. The first request, for creating the manager,
    // fails; the second, for reading the switch in the fallback, succeeds. With 0 a manager would
    // be made, and with 2 the fallback would fail too.
    HookedPaths first_fails(paths, nullptr, 1);
    log::ScopedCapture capture;
    auto done = show_recording_started_notification(handle(), slot(), "Retro", first_fails);
    if (*c.reply_error) {
      EXPECT_EQ(done.error(), c.reply_error);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    EXPECT_TRUE(logged(capture, "Failed to initialize notification manager: Could not find config directory"));
    EXPECT_TRUE(logged(capture, c.line));
    // The fallback leaves the slot empty, so each following case starts from the same state and a
    // later call can try again to make a manager.
    EXPECT_EQ(manager, nullptr);
    const bool showed = c.switch_on && !*c.plugin_error;
    ASSERT_EQ(shown().size(), before + (showed ? 1 : 0));
    if (showed) {
      EXPECT_EQ(shown().back().title, "Quorvel");
      EXPECT_EQ(shown().back().body, "Recording started for meeting: Retro");
    }
  }
  // No folder at all: the fallback fails with the store's error.
  platform::FixedPaths gone;
  // The error comes back without a prefix, unlike the one from manual initialization or the
  // auto-consent test.
  EXPECT_EQ(show_recording_started_notification(handle(), slot(), std::nullopt, gone).error(),
            "Could not find config directory");
}

// Unlike its counterpart for a start, this function does not try to make a manager: the folder is
// available in these cases and the slot still stays empty.
TEST_F(NotificationCommandsTest, RecordingStoppedWithoutAManagerReadsOnlyTheFileSwitch) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    const char* plugin_error;         // "" : the plugin shows
    const char* reply_error;          // "" : success
    std::vector<std::string> lines;   // in this order
    bool shown;
  };
  NotificationSettings on = default_notification_settings();
  on.consent_given = false;
  // Consent off and do-not-disturb on would stop this notification at a manager's gate. It is
  // shown here, so the fallback looks at neither.
  on.manual_dnd_mode = true;
  on.notification_preferences.show_recording_stopped = true;
  const std::string skipped = "Recording stopped notification is disabled in settings, skipping fallback";
  const std::string fallback = "Notification manager not initialized for stop notification, using fallback...";
  const std::string showing =
      "Showing fallback notification through the notification plugin directly: Quorvel - Recording has stopped";
  const Case cases[] = {
      {"no file", std::nullopt, "", "", {fallback, "No notification settings file found, using defaults", skipped},
       false},
      {"not JSON", "{oops", "", "", {fallback, skipped}, false},
      {"switch on, consent off, do-not-disturb on", write_notification_settings_json(on), "", "",
       {fallback, "Loaded notification settings from disk", showing,
        "Successfully showed fallback notification: Quorvel"},
       true},
      {"plugin fails", write_notification_settings_json(on), "service gone", "Failed to show notification: service gone",
       {fallback, "Loaded notification settings from disk", showing, "Failed to show fallback notification: service gone"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case wrote, so that "no file" holds whatever the order of the
    // cases. Removing a file that does not exist is not an error.
    fs::remove(file());
    if (c.file) write_file(*c.file);
    const std::string before = c.file ? file_text() : "";
    notifier->fail_with(*c.plugin_error ? std::optional<std::string>(c.plugin_error) : std::nullopt);
    const std::size_t shown_before = shown().size();
    log::ScopedCapture capture;
    auto done = show_recording_stopped_notification(handle(), slot(), paths);
    if (*c.reply_error) {
      EXPECT_EQ(done.error(), c.reply_error);
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    std::vector<std::string> messages;
    for (const auto& r : capture->records()) messages.push_back(r.message);
    // The full list is compared, so an additional line or a changed order fails, which a search
    // for single messages would not notice.
    EXPECT_EQ(messages, c.lines);
    ASSERT_EQ(shown().size(), shown_before + (c.shown ? 1 : 0));
    if (c.shown) {
      EXPECT_EQ(shown().back().title, "Quorvel");
      EXPECT_EQ(shown().back().body, "Recording has stopped");
    }
    // Neither the file nor the slot changes.
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(c.file ? file_text() : std::string(), before);
    // Needed beside the text comparison: without a file both texts are empty, and only this check
    // would catch a file of defaults being created. Making a manager does write one, the fallback
    // must not.
    EXPECT_EQ(fs::exists(file()), c.file.has_value());
  }
  platform::FixedPaths gone;
  EXPECT_EQ(show_recording_stopped_notification(handle(), slot(), gone).error(), "Could not find config directory");
}

TEST_F(NotificationCommandsTest, RecordingStoppedWithAManagerGoesThroughItsGate) {
  const Notification n = recording_stopped_notification();
  EXPECT_EQ(n.title, "Quorvel");
  // This body differs from the fallback's "Recording has stopped", so the text shown tells which
  // of the two paths ran.
  EXPECT_EQ(n.body, "Recording has been stopped and saved");
  EXPECT_EQ(n.notification_type, NotificationType(notification_type::RecordingStopped{}));
  EXPECT_EQ(n.priority, NotificationPriority::Normal);
  EXPECT_EQ(n.timeout, NotificationTimeout(notification_timeout::Seconds{{3}}));

  // The default settings: nothing shown, nothing logged here.
  install(allowed_settings());
  {
    log::ScopedCapture capture;
    EXPECT_TRUE(show_recording_stopped_notification(handle(), slot(), paths));
    // A notification stopped by the gate leaves a "Skipping notification due to settings" line. No
    // text at all means the switch was checked earlier and the gate was not reached.
    EXPECT_EQ(capture->text(), "");
    EXPECT_TRUE(shown().empty());
  }
  // Switched on: the manager shows it once.
  NotificationSettings s = allowed_settings();
  s.notification_preferences.show_recording_stopped = true;
  install(s);
  EXPECT_TRUE(show_recording_stopped_notification(handle(), slot(), paths));
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].title, "Quorvel");
  EXPECT_EQ(shown()[0].body, "Recording has been stopped and saved");
  // Switched on but do-not-disturb: the manager holds it back, a success.
  s.manual_dnd_mode = true;
  install(s);
  EXPECT_TRUE(show_recording_stopped_notification(handle(), slot(), paths));
  EXPECT_EQ(shown().size(), 1u);
}

TEST_F(NotificationCommandsTest, StartUpTaskStoresAManagerWithConsentAndPermission) {
  log::ScopedCapture capture;
  // A manager stored by a recording at launch is replaced, as start-up does.
  manager = make_manager();
  // Holding a second reference keeps the old manager alive, so the new one cannot be given the
  // same address and the comparison of pointers below is sound.
  auto earlier = manager;
  shell::init_notification_system(handle(), paths);
  ASSERT_NE(manager, nullptr);
  EXPECT_NE(manager, earlier);
  EXPECT_TRUE(manager->is_initialized());
  // Consent and permission are checked in memory here and in the file below, since initialize()
  // alone grants permission only in the file.
  EXPECT_TRUE(manager->settings().consent_given);
  EXPECT_TRUE(manager->settings().system_permission_granted);
  auto in_file = parse_notification_settings(file_text());
  ASSERT_TRUE(in_file);
  EXPECT_TRUE(in_file->consent_given && in_file->system_permission_granted);
  EXPECT_TRUE(logged(capture, "Notification system initialized with default permissions"));
  EXPECT_EQ(call("is_notification_system_ready"), ok("true"));
  // The recording-started switch is off by default.
  ASSERT_TRUE(show_recording_started_notification(handle(), slot(), "x", paths));
  EXPECT_TRUE(logged(capture, "🚫 Recording started notification is disabled, skipping"));
  // Consent and permission are both granted by now, so it is the switch that keeps this from
  // showing.
  EXPECT_TRUE(shown().empty());

  manager.reset();
  platform::FixedPaths gone;
  // This call gives back no result. A failure shows only in the log and in the slot, which stays
  // empty.
  shell::init_notification_system(handle(), gone);
  EXPECT_EQ(manager, nullptr);
  EXPECT_TRUE(logged(capture, "Failed to initialize notification manager: Could not find config directory"));
}

}  // namespace
}  // namespace quorvel::notifications
