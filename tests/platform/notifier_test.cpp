/*
 * Covers a notifier with no session bus to talk to, which logs the notification and still reports
 * success, and the recording fake, which keeps what it accepts and returns a chosen error on
 * demand.
 */
#include "platform/notifier.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/log_expect.h"

namespace quorvel::platform {
namespace {

TEST(NotifierTest, WithoutASessionBusTheNotificationIsLogged) {
  log::ScopedCapture capture;
  DbusNotifier notifier("unix:path=/nonexistent/quorvel-bus");
  auto shown = notifier.show({.title = "Quorvel", .body = "Recording started for meeting: Sync"});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(logged(capture, "Quorvel - Recording started for meeting: Sync"));
}

TEST(NotifierTest, RecordingFakeRecordsAndCanFail) {
  RecordingNotifier fake;
  DesktopNotification n{.title = "Quorvel", .body = "b", .sound = false,
                        .urgency = DesktopNotification::Urgency::kCritical};
  ASSERT_TRUE(fake.show(n));
  fake.fail_with("service gone");
  auto failed = fake.show(n);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "service gone");
  // The refused second call is not recorded, so the list still holds just the first.
  ASSERT_EQ(fake.shown().size(), 1u);
  EXPECT_EQ(fake.shown()[0], n);
}

}  // namespace
}  // namespace quorvel::platform
