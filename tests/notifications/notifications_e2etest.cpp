// The notification commands through the real program, inside a private
// session bus with a notification service that records what it is shown.
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "notifications/notification_records.h"
#include "support/fake_notification_server.h"
#include "support/private_session.h"
#include "support/running_program.h"

namespace quorvel::notifications {
namespace {

// Shared by both tests to tell which side they are on: the runner acts only outside the session,
// the scenario only inside it, and each skips itself otherwise.
constexpr quorvel::testing::PrivateSession kSession{"QUORVEL_TEST_NOTIFICATION_SESSION"};
using Answer = std::pair<int, std::string>;


// As a test filter the pattern needs a dot right after NotificationSession, so it picks the
// scenario below and not this runner.
TEST(NotificationSessionRunner, RunsTheProgramAgainstANotificationService) {
  if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
  kSession.run("NotificationSession.*");
}

// One long scenario whose steps depend on each other: each command acts on the settings and the
// recorded calls left by the ones before.
TEST(NotificationSession, ReadinessSettingsGateAndKeptAsideFile) {
  if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of NotificationSessionRunner";
  quorvel::testing::FakeNotificationServer service(false);
  quorvel::testing::TempDir home("notifications-e2e");
  const auto file = home.path() / "config" / "brannoc" / "notifications.json";
  std::filesystem::create_directories(file.parent_path());
  // Lacks nearly all required keys, so it cannot be decoded. It has to be on disk before the
  // program starts, and the temporary stream closes it at the end of this statement.
  std::ofstream(file) << R"({"consent_given": true})";
  quorvel::testing::RunningProgram program(home.path());
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();

  Answer ready;
  // Waits about ten seconds at most, 1000 rounds of 10 ms plus the calls themselves. The last
  // answer is kept for the assertion below.
  for (int i = 0; i < 1000; ++i) {
    ready = program.call("is_notification_system_ready");
    if (ready.second == "true") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ready, (Answer{200, "true"})) << program.log();
  EXPECT_EQ(quorvel::testing::RunningProgram::read_file(file.string() + ".corrupt"), R"({"consent_given": true})");

  NotificationSettings expected = default_notification_settings();
  expected.consent_given = true;
  expected.system_permission_granted = true;
  EXPECT_EQ(program.call("get_notification_settings"), (Answer{200, serialize_notification_settings(expected)}));
  // recording_notifications_enabled is false although the default recording_notifications is true,
  // so this figure is not a plain copy of that setting.
  EXPECT_EQ(program.call("get_notification_stats"),
            (Answer{200, R"({"consent_given":true,"manual_dnd_active":false,"meeting_reminders_enabled":true,)"
                         R"("recording_notifications_enabled":false,"system_dnd_active":false,)"
                         R"("system_permission_granted":true})"}));

  EXPECT_EQ(program.call("show_test_notification"), (Answer{200, "null"}));
  EXPECT_EQ(program.call("notify_meeting_started", R"({"title":"Standup"})"), (Answer{200, "null"}));
  auto calls = service.wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].summary, "Quorvel");
  EXPECT_EQ(calls[0].body, "This is a test notification to verify the system is working correctly");
  EXPECT_EQ(calls[1].summary, "Meeting started");
  EXPECT_EQ(calls[1].body, "\"Standup\" started \u2014 record it?");

  // Do-not-disturb, then withdrawn consent, hold the prompt back.
  EXPECT_EQ(program.call("set_manual_dnd", R"({"enabled":true})"), (Answer{200, "null"}));
  // A held prompt still answers 200 and null, so only the service's record can show that nothing
  // was sent. Do-not-disturb is lifted before consent is withdrawn, which leaves consent alone to
  // stop the second one.
  EXPECT_EQ(program.call("notify_meeting_started", R"({"title":"Held"})"), (Answer{200, "null"}));
  EXPECT_EQ(program.call("set_manual_dnd", R"({"enabled":false})"), (Answer{200, "null"}));
  EXPECT_EQ(program.call("set_notification_consent", R"({"consent":false})"), (Answer{200, "null"}));
  EXPECT_EQ(program.call("notify_meeting_started", R"({"title":"Held"})"), (Answer{200, "null"}));

  const std::string before = quorvel::testing::RunningProgram::read_file(file);
  NotificationSettings refused = expected;
  // One minute over the limit of 1440. The submitted settings also carry consent as true while the
  // file now has it false, so a write would show.
  refused.notification_preferences.meeting_reminder_minutes = {15, 1441};
  EXPECT_EQ(program.call("set_notification_settings", R"({"settings":)" + serialize_notification_settings(refused) + "}"),
            (Answer{400, R"x("Failed to update settings: Meeting reminder cannot be more than 24 hours (1440 minutes)")x"}));
  EXPECT_EQ(quorvel::testing::RunningProgram::read_file(file), before);

  // A last test notification: had a held one gone out, it would come first.
  EXPECT_EQ(program.call("show_test_notification"), (Answer{200, "null"}));
  // Consent is still withdrawn here, yet the test notification is expected to arrive. A held
  // prompt in its place would have the summary "Meeting started".
  calls = service.wait_for_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].summary, "Quorvel");
}

}  // namespace
}  // namespace quorvel::notifications
