// The Secret Service keychain and the D-Bus notifier against real services:
// the outer test starts a private session bus with an unlocked
// gnome-keyring-daemon and runs this program again inside it, where the
// PrivateSession tests do the work (outside it they skip).
#include <gio/gio.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/keychain.h"
#include "platform/notifier.h"
#include "platform/process.h"
#include "platform/temp_dir.h"
#include "support/fake_notification_server.h"
#include "support/private_session.h"
#include "support/tray_bus.h"
#include "support/wait.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
// Both sides of the run ask this one object, so they agree on whether the process is the outer or
// the inner one.
constexpr quorvel::testing::PrivateSession kSession{"QUORVEL_TEST_PRIVATE_SESSION"};
constexpr const char* kService = "ai.vindrel.quorvel";


// The filter's dot matters: "PrivateSession.*" matches the tests of that suite but not
// PrivateSessionRunner, so the inner run doesn't start another session. The skip guards against
// the same thing if the inner run is given a wider filter.
TEST(PrivateSessionRunner, RunsTheSessionTestsAgainstRealServices) {
  if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
  kSession.run("PrivateSession.*");
}

class PrivateSession : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so a plain run of the program leaves the
  // developer's own keyring and desktop alone.
  void SetUp() override {
    if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of PrivateSessionRunner";
  }
};

// The three entries differ from one another by one part or both: user shares the service with
// device, and other shares the account. A lookup that ignored either part would return a
// neighbour's secret.
TEST_F(PrivateSession, SecretServiceKeepsEntriesByServiceAndAccount) {
  SecretServiceKeychain keychain;
  auto device = keychain.open(kService, "device_token").value();
  auto user = keychain.open(kService, "vorlis_user_token").value();
  auto other = keychain.open("other.service", "device_token").value();

  // Holds only while the keyring has no such entry yet, so this part must come before the first
  // write.
  EXPECT_EQ(device.get_password().error(), KeychainError::no_entry());
  EXPECT_EQ(device.delete_credential().error(), KeychainError::no_entry());
  ASSERT_TRUE(device.set_password("first"));
  ASSERT_TRUE(device.set_password("  dt_Grüße \n"));  // replaces, kept as given
  ASSERT_TRUE(other.set_password("elsewhere"));
  EXPECT_EQ(device.get_password().value(), "  dt_Grüße \n");
  EXPECT_EQ(user.get_password().error().kind, KeychainError::kNoEntry);
  EXPECT_EQ(other.get_password().value(), "elsewhere");

  // A second store object (as after a restart) sees the same entry.
  SecretServiceKeychain again;
  // Asks the store directly by service and account, without an entry, so the secret must come from
  // the service and not from memory held by the first object.
  EXPECT_EQ(again.get(kService, "device_token").value(), "  dt_Grüße \n");
  // Depends on the inner run's environment not selecting the memory store.
  EXPECT_TRUE(&default_keychain() != nullptr &&
              dynamic_cast<SecretServiceKeychain*>(&default_keychain()));

  ASSERT_TRUE(device.delete_credential());
  EXPECT_EQ(device.get_password().error().kind, KeychainError::kNoEntry);
  // Deleting twice is reported as a missing entry, not as success.
  EXPECT_EQ(device.delete_credential().error().kind, KeychainError::kNoEntry);
  EXPECT_EQ(other.get_password().value(), "elsewhere");
}

// Here the bus works but nobody owns the notification name. That is an error for the caller,
// unlike a missing bus, where the notification is logged and counts as shown. No fake server may
// be alive at this point.
TEST_F(PrivateSession, NotifierWithoutNotificationServiceFailsWithItsError) {
  auto shown = DbusNotifier().show({.title = "t", .body = "b"});
  ASSERT_FALSE(shown);
  EXPECT_NE(shown.error().find("org.freedesktop.Notifications"), std::string::npos)
      << shown.error();
}

TEST_F(PrivateSession, NotifierSendsTheNotificationFields) {
  using quorvel::testing::FakeNotificationServer;
  struct Case {
    bool markup;
    DesktopNotification notification;
    FakeNotificationServer::Call expected;
  };
  // The body is escaped only for a server that declares markup; a plain one gets "Tom & <Jerry>"
  // unchanged. Critical urgency travels as 2 and the default as 1, sound = false becomes
  // suppress_sound, 5000ms becomes 5000, and a timeout left unset becomes -1, which leaves the
  // duration to the server.
  const Case cases[] = {
      {true,
       {.title = "Quorvel", .body = "Tom & <Jerry>", .icon = "audio-input-microphone",
        .sound = false, .timeout = 5000ms, .urgency = DesktopNotification::Urgency::kCritical},
       {"Quorvel", "audio-input-microphone", "Quorvel", "Tom &amp; &lt;Jerry&gt;", 2, true,
        5000}},
      {false,
       {.title = "Quorvel", .body = "Tom & <Jerry>"},
       {"Quorvel", "", "Quorvel", "Tom & <Jerry>", 1, false, -1}},
  };
  for (const auto& c : cases) {
    // The server lives for one case, so calls() holds that case's single call. The notifier is new
    // as well, since markup support differs between the servers.
    FakeNotificationServer server(c.markup);
    auto shown = DbusNotifier().show(c.notification);
    ASSERT_TRUE(shown) << shown.error();
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& got = calls[0];
    EXPECT_EQ(got.app_name, c.expected.app_name);
    EXPECT_EQ(got.icon, c.expected.icon);
    EXPECT_EQ(got.summary, c.expected.summary);
    EXPECT_EQ(got.body, c.expected.body);
    EXPECT_EQ(got.urgency, c.expected.urgency);
    EXPECT_EQ(got.suppress_sound, c.expected.suppress_sound);
    EXPECT_EQ(got.expire, c.expected.expire);
  }
  // This server answers with an error, and its text must reach the caller.
  FakeNotificationServer refusing(false, "too many notifications");
  auto refused = DbusNotifier().show({.title = "t", .body = "b"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("too many notifications"), std::string::npos) << refused.error();
}

TEST_F(PrivateSession, NotifierHearsTheServiceAboutItsNotificationsAndNoOneElse) {
  quorvel::testing::FakeNotificationServer server(false);
  DbusNotifier notifier;
  std::mutex mutex;
  std::vector<NotifierEvent> heard;
  // The listener can be called while the test thread reads the list, so both sides take the mutex.
  // heard_now hands out a copy, which lets the checks below run without holding the lock.
  notifier.set_listener([&](const NotifierEvent& e) {
    std::lock_guard lock(mutex);
    heard.push_back(e);
  });
  auto heard_now = [&] {
    std::lock_guard lock(mutex);
    return heard;
  };
  auto first = notifier.show({.title = "Standup", .actions = {{"join", "Join"}, {"later", "Later"}}});
  ASSERT_TRUE(first) << first.error();
  auto again = notifier.show({.title = "Standup (moved)", .replaces = *first});
  ASSERT_TRUE(again) << again.error();
  // A replacement keeps the id, so the close and the events below still refer to the first
  // notification.
  EXPECT_EQ(*again, *first);
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Actions go over the bus as one flat list, with each id followed by its label.
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"join", "Join", "later", "Later"}));
  EXPECT_EQ(calls[1].replaces, *first);

  // Another client on the bus sends the service's signal: not heard.
  GDBusConnection* spoofer = quorvel::testing::open_session_connection();
  ASSERT_NE(spoofer, nullptr);
  // The signal is addressed straight to the notifier's own bus name and has the right path,
  // interface, member and id. Only the sender differs from the real service, so that is what the
  // notifier must check.
  EXPECT_TRUE(g_dbus_connection_emit_signal(spoofer, calls[0].sender.c_str(), "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "ActionInvoked",
                                            g_variant_new("(us)", *first, "later"), nullptr));
  // Emitting only queues the message. The flush makes sure it has left before the connection
  // closes; otherwise the test could pass without the signal being sent.
  g_dbus_connection_flush_sync(spoofer, nullptr, nullptr);
  g_dbus_connection_close_sync(spoofer, nullptr, nullptr);
  g_object_unref(spoofer);

  // Press comes before close because the events are compared in order.
  server.press(*first, "join");
  ASSERT_TRUE(notifier.close(*first));
  EXPECT_EQ(server.closed(), std::vector<std::uint32_t>{*first});
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return heard_now().size() >= 2; }));
  std::this_thread::sleep_for(100ms);  // room for a signal that should not come
  // An accepted spoofed signal would show up here as an extra "later" action.
  EXPECT_EQ(heard_now(), (std::vector<NotifierEvent>{{NotifierEvent::Kind::kAction, *first, "join"},
                                                     {NotifierEvent::Kind::kClosed, *first, ""}}));
}

}  // namespace
}  // namespace quorvel::platform
