/*
 * Tests the notification manager itself: which notifications its gate lets through, how its
 * settings are loaded and changed in file and memory, and when it initializes. Most tests put a
 * manager in place with chosen settings, call it, and compare the notifier's list, the settings
 * file, the manager's copy in memory and the log. Settings live in two places, and the tests pin
 * the order between them: a setter writes the file first and touches memory only if that
 * succeeded, while the gate judges by memory. Creation must therefore come before any write is
 * blocked, and consent and permission must reach memory before the gate opens.
 */
#include "notifications/manager.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "notifications/notification_fixture.h"
#include "support/log_expect.h"

namespace quorvel::notifications {
namespace {

namespace fs = std::filesystem;

using quorvel::notifications::testing::allowed_settings;
using quorvel::notifications::testing::NotificationFixture;
using ManagerTest = NotificationFixture;
namespace nt = notification_type;

// The fixed title "T" and body "B" are what the gate test looks for in the log and in the list of
// shown notifications, so they must change together.
Notification of(NotificationType type, NotificationPriority priority = NotificationPriority::Normal) {
  Notification n = new_notification("T", "B", std::move(type));
  n.priority = priority;
  return n;
}

// Each case starts from allowed_settings() and changes one thing, so a wrong result points at one
// rule. The rules combine: consent and permission are needed even at Critical, do-not-disturb
// stops everything tested below Critical, and the type's own switch applies at Critical too.
TEST_F(ManagerTest, GateDecidesByConsentPermissionDoNotDisturbAndTheTypesPreference) {
  using P = NotificationPriority;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*tweak)(NotificationSettings&);
    NotificationType type;
    P priority;
    bool shown;
  };
  const auto none = [](NotificationSettings&) {};
  const Case cases[] = {
      {"defaults allow paused", none, nt::RecordingPaused{}, P::Normal, true},
      {"no consent", [](NotificationSettings& s) { s.consent_given = false; }, nt::RecordingPaused{}, P::Critical,
       false},
      {"no permission", [](NotificationSettings& s) { s.system_permission_granted = false; }, nt::Test{}, P::Critical,
       false},
      {"dnd holds High back", [](NotificationSettings& s) { s.manual_dnd_mode = true; }, nt::RecordingPaused{},
       P::High, false},
      {"dnd lets Critical through", [](NotificationSettings& s) { s.manual_dnd_mode = true; }, nt::RecordingPaused{},
       P::Critical, true},
      {"Critical still needs its preference", [](NotificationSettings& s) { s.manual_dnd_mode = true; },
       nt::RecordingStopped{}, P::Critical, false},
      {"respecting the desktop's dnd is not dnd", [](NotificationSettings& s) { s.respect_do_not_disturb = true; },
       nt::RecordingPaused{}, P::Low, true},
      {"started off by default", none, nt::RecordingStarted{}, P::Normal, false},
      {"started on", [](NotificationSettings& s) { s.notification_preferences.show_recording_started = true; },
       nt::RecordingStarted{}, P::Normal, true},
      {"stopped on", [](NotificationSettings& s) { s.notification_preferences.show_recording_stopped = true; },
       nt::RecordingStopped{}, P::Normal, true},
      {"paused off", [](NotificationSettings& s) { s.notification_preferences.show_recording_paused = false; },
       nt::RecordingPaused{}, P::Normal, false},
      {"resumed off", [](NotificationSettings& s) { s.notification_preferences.show_recording_resumed = false; },
       nt::RecordingResumed{}, P::Normal, false},
      {"transcription off",
       [](NotificationSettings& s) { s.notification_preferences.show_transcription_complete = false; },
       nt::TranscriptionComplete{}, P::Normal, false},
      {"reminder off", [](NotificationSettings& s) { s.notification_preferences.show_meeting_reminders = false; },
       nt::MeetingReminder{{10}}, P::Normal, false},
      {"reminder on", none, nt::MeetingReminder{{10}}, P::Normal, true},
      {"errors off", [](NotificationSettings& s) { s.notification_preferences.show_system_errors = false; },
       nt::SystemError{{"disk"}}, P::Normal, false},
      {"Test passes any preference",
       [](NotificationSettings& s) {
         // Filled in by position: the seven switches, then the list of reminder minutes. A member
         // added or moved in the struct changes what these values mean.
         s.notification_preferences = {false, false, false, false, false, false, false, {}};
       },
       nt::Test{}, P::Normal, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationSettings settings = allowed_settings();
    c.tweak(settings);
    auto m = install(settings);
    // Done before the capture starts, so its lines stay out of the log. It does not spoil the "no
    // permission" case: the grant made here does not reach the memory the gate reads.
    ASSERT_TRUE(m->initialize());
    const std::size_t before = shown().size();
    log::ScopedCapture capture;
    // Success only means that nothing failed; a skipped notification succeeds as well, so the
    // count and the log lines decide.
    ASSERT_TRUE(m->show_notification_if_allowed(of(c.type, c.priority)));
    EXPECT_EQ(shown().size(), before + (c.shown ? 1 : 0));
    // Exactly one of the two lines has to appear: "Skipping" when the case is held back, "Showing"
    // when it passes.
    EXPECT_EQ(capture->contains("Skipping notification due to settings: T"), !c.shown) << capture->text();
    EXPECT_EQ(capture->contains("Showing notification: T - B"), c.shown) << capture->text();
  }
  // The seven cases that pass: paused by default, Critical during do-not-disturb, the desktop
  // setting, started on, stopped on, reminder on, and Test with the switches off. A new passing
  // case raises this number.
  ASSERT_EQ(shown().size(), 7u);
  EXPECT_EQ(shown().back().title, "T");
  EXPECT_EQ(shown().back().body, "B");
}

// The two flags are set opposite to each other, both ways round, so an answer that followed
// respect_do_not_disturb would fail twice.
TEST_F(ManagerTest, DoNotDisturbIsTheManualSwitchAlone) {
  NotificationSettings s = allowed_settings();
  s.respect_do_not_disturb = true;
  EXPECT_FALSE(install(s)->check_dnd_active());
  s.manual_dnd_mode = true;
  s.respect_do_not_disturb = false;
  EXPECT_TRUE(install(s)->check_dnd_active());
}

TEST_F(ManagerTest, FirstLaunchWritesTheDefaultsAndGrantsPermissionInTheFileOnly) {
  log::ScopedCapture capture;
  auto m = make_manager();
  // Creation alone writes the file; initialize() has not been called yet.
  EXPECT_EQ(file_text(), write_notification_settings_json(default_notification_settings()));
  ASSERT_TRUE(m->initialize());
  EXPECT_TRUE(m->is_initialized());
  EXPECT_TRUE(logged(capture, "First launch detected, notification consent will be requested by UI"));
  EXPECT_TRUE(logged(capture, "System notification permission granted"));
  EXPECT_TRUE(parse_notification_settings(file_text())->system_permission_granted);
  // After initialize() the file says granted while memory still says no. A manager created later
  // from this file would start with the permission.
  EXPECT_FALSE(m->settings().system_permission_granted);
  EXPECT_FALSE(m->settings().consent_given);
  // So the gate still skips until consent and permission reach memory.
  ASSERT_TRUE(m->show_notification_if_allowed(of(nt::Test{})));
  EXPECT_TRUE(shown().empty());
  ASSERT_TRUE(m->update_notification_consent(true));
  // This explicit request, unlike the one inside initialize(), also updates memory, which is what
  // finally opens the gate for the next call.
  ASSERT_EQ(m->request_system_notification_permission(), true);
  ASSERT_TRUE(m->show_notification_if_allowed(of(nt::Test{})));
  EXPECT_EQ(shown().size(), 1u);

  capture->clear();
  ASSERT_TRUE(m->initialize());
  // A second initialize() succeeds without doing or logging anything.
  EXPECT_EQ(capture->text(), "");
}

TEST_F(ManagerTest, CreationFallsBackToTheDefaultsWhenTheFileDoesNotLoad) {
  write_file("{broken");
  // A broken file does not make creation fail: the manager starts with the defaults, writes them
  // to the file, and the old bytes are kept beside it under ".corrupt".
  EXPECT_EQ(make_manager()->settings(), default_notification_settings());
  EXPECT_EQ(file_text(), write_notification_settings_json(default_notification_settings()));
  EXPECT_EQ(quorvel::testing::read_bytes(file().string() + ".corrupt"), "{broken");
  EXPECT_EQ(install(allowed_settings())->settings(), allowed_settings());
  platform::FixedPaths gone;
  // No configuration folder is different from a broken file: there is nowhere to put the defaults,
  // so creation itself fails.
  EXPECT_EQ(new_notification_manager(handle(), gone).error(), "Could not find config directory");
}

TEST_F(ManagerTest, FailedInitialisationIsRetriedByTheNextGateCall) {
  auto m = make_manager();
  // Blocked only after creation, which writes the file too and would otherwise be the step
  // affected.
  block_writes();
  // The gate call initializes the manager by itself when that has not been done, and passes on the
  // error if it fails.
  auto failed = m->show_notification_if_allowed(of(nt::Test{}));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(m->is_initialized());
  // Clears whatever stands at the file's path so that writing works again; remove_all also copes
  // with a folder that has contents.
  fs::remove_all(file());
  log::ScopedCapture capture;
  // Consent is still off, so nothing needs to be shown for this to succeed; the point is that the
  // failed attempt left the manager able to try again.
  ASSERT_TRUE(m->show_notification_if_allowed(of(nt::Test{})));
  EXPECT_TRUE(m->is_initialized());
  EXPECT_TRUE(logged(capture, "Notification system initialized successfully"));
}

TEST_F(ManagerTest, SettersChangeTheFileFirstAndMemoryOnlyAfterASuccessfulWrite) {
  auto m = install(default_notification_settings());
  block_writes();
  EXPECT_FALSE(m->update_notification_consent(true));
  EXPECT_FALSE(m->update_manual_dnd_mode(true));
  EXPECT_FALSE(m->request_system_notification_permission());
  NotificationSettings next = allowed_settings();
  EXPECT_FALSE(m->update_notification_settings(next));
  // Four setters have failed by now, and none may have left a trace in memory.
  EXPECT_EQ(m->settings(), default_notification_settings());

  // An unreadable file: the defaults plus the change go to the file, memory
  // changes its one field.
  fs::remove_all(file());
  ASSERT_TRUE(m->update_notification_settings(next));
  write_file("garbage");
  log::ScopedCapture capture;
  ASSERT_TRUE(m->update_manual_dnd_mode(true));
  // A setter reads the record from the file, changes its field and writes it back. The garbage is
  // read as the defaults, so the file ends as defaults plus the switch, without the consent that
  // `next` carries, while memory keeps `next` and changes only the switch.
  NotificationSettings in_file = default_notification_settings();
  in_file.manual_dnd_mode = true;
  EXPECT_EQ(file_text(), write_notification_settings_json(in_file));
  next.manual_dnd_mode = true;
  EXPECT_EQ(m->settings(), next);
  EXPECT_TRUE(logged(capture, "Set manual DND mode: true"));
  EXPECT_TRUE(logged(capture, "Manual DND mode set to: true"));
}

TEST_F(ManagerTest, ReminderMinutesAboveADayAreRefusedBeforeAnyWrite) {
  auto m = install(default_notification_settings());
  const std::string before = file_text();
  struct Case {
    std::vector<std::uint64_t> minutes;
    bool accepted;
  };
  // The refused case has to come first: it compares file and memory with the starting state, which
  // the accepted cases then replace.
  const Case cases[] = {{{15, 1441}, false}, {{1440}, true}, {{}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes.size());
    NotificationSettings s = allowed_settings();
    // Set so that the two logged switches differ, false and true; a mix-up between them would show
    // in the text.
    s.notification_preferences.show_recording_stopped = true;
    s.notification_preferences.meeting_reminder_minutes = c.minutes;
    log::ScopedCapture capture;
    auto done = m->update_notification_settings(s);
    // Checked before the result is looked at, because these lines are written for a refused record
    // as well.
    EXPECT_NE(capture->text().find("📝 Updating notification settings:\n   show_recording_started: false\n"
                                   "   show_recording_stopped: true\n"),
              std::string::npos)
        << capture->text();
    if (!c.accepted) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "Meeting reminder cannot be more than 24 hours (1440 minutes)");
      EXPECT_EQ(file_text(), before);
      EXPECT_EQ(m->settings(), default_notification_settings());
      EXPECT_FALSE(logged(capture, "Saved notification settings to disk"));
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(m->settings(), s);
    EXPECT_EQ(file_text(), write_notification_settings_json(s));
    EXPECT_TRUE(logged(capture, "💾 Settings saved to disk"));
    EXPECT_TRUE(logged(capture, "✅ Notification settings updated successfully"));
  }
}

TEST_F(ManagerTest, RecordingStartedNotificationAsked) {
  struct Case {
    bool enabled;
    std::optional<std::string> name;
    const char* body;  // "" : nothing shown
  };
  const Case cases[] = {
      {false, "Sync", ""},
      {true, std::nullopt, "Recording has started. Please inform others in the meeting that you are recording."},
      {true, "Sync", "Recording started for meeting: Sync"},
      {true, "", "Recording started for meeting: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    NotificationSettings s = default_notification_settings();  // no consent: only the switch decides when off
    if (c.enabled) s = allowed_settings();
    s.notification_preferences.show_recording_started = c.enabled;
    auto m = install(s);
    const std::size_t before = shown().size();
    log::ScopedCapture capture;
    ASSERT_TRUE(m->notify_recording_started(c.name));
    EXPECT_TRUE(logged(capture, std::string("🔔 Checking notification settings - show_recording_started: ") +
                                  (c.enabled ? "true" : "false")));
    if (!c.enabled) {
      EXPECT_TRUE(logged(capture, "🚫 Recording started notification is disabled, skipping"));
      // With the switch off the method returns before it initializes, so no grant is written on
      // behalf of a notification nobody will see.
      EXPECT_FALSE(logged(capture, "Initializing notification system..."));
      EXPECT_EQ(shown().size(), before);
      continue;
    }
    ASSERT_EQ(shown().size(), before + 1);
    EXPECT_EQ(shown().back().title, "Quorvel");
    EXPECT_EQ(shown().back().body, c.body);
  }
  const Notification n = recording_started_notification("x");
  // High is not enough to pass do-not-disturb, as the gate test shows; only Critical is.
  EXPECT_EQ(n.priority, NotificationPriority::High);
  EXPECT_EQ(n.timeout, NotificationTimeout{notification_timeout::Seconds{{5}}});
  EXPECT_EQ(n.notification_type, NotificationType{nt::RecordingStarted{}});
}

TEST_F(ManagerTest, TestNotificationSkipsTheGateAndPluginErrorsAreNamed) {
  auto m = install(default_notification_settings());
  // These settings have neither consent nor permission, so the gate would stop a Test
  // notification; this method goes to the plugin directly, and does not initialize the manager
  // either.
  ASSERT_TRUE(m->send_test_notification());
  ASSERT_EQ(shown().size(), 1u);
  EXPECT_EQ(shown()[0].title, "Quorvel");
  EXPECT_EQ(shown()[0].body, "This is a test notification to verify the system is working correctly");
  EXPECT_FALSE(m->is_initialized());
  notifier->fail_with("service gone");
  log::ScopedCapture capture;
  EXPECT_EQ(m->send_test_notification().error(), "Failed to show notification: service gone");
  EXPECT_TRUE(logged(capture, "service gone"));
}

// Setters on several threads: the file and memory end with one record.
TEST_F(ManagerTest, InterleavedSettersLeaveFileAndMemoryEqual) {
  auto m = install(default_notification_settings());
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const bool on = (i + t) % 2 == 0;
        // The thread number shifts the sequence, so threads 0 to 3 begin with cases 0 to 3 and
        // different setters meet. Setters of one field and the one that replaces the whole record
        // get mixed this way.
        switch ((i + t) % 4) {
          case 0: EXPECT_TRUE(m->update_notification_consent(on)); break;
          case 1: EXPECT_TRUE(m->update_manual_dnd_mode(on)); break;
          case 2: EXPECT_TRUE(m->request_system_notification_permission()); break;
          default: {
            NotificationSettings s = default_notification_settings();
            s.notification_sound = on;
            // The value differs for each thread and round, for example 203 for thread 2 in round
            // 3, and its maximum of 3 * 100 + 49 = 349 stays below the limit of 1440, so no update
            // is refused.
            s.notification_preferences.meeting_reminder_minutes = {static_cast<std::uint64_t>(t * 100 + i)};
            EXPECT_TRUE(m->update_notification_settings(s));
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  auto in_file = parse_notification_settings(file_text());
  ASSERT_TRUE(in_file) << in_file.error();
  // Which setter comes last is not known, so no particular record can be expected. Equality is the
  // rule: if the file write and the memory change were not one step under a lock, two setters
  // could finish them in opposite orders.
  EXPECT_EQ(*in_file, m->settings());
}

}  // namespace
}  // namespace quorvel::notifications
