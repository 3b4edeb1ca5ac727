// The tray on a desktop bus: the item and its menu as a panel sees them,
// inside a private session bus where the test plays the panel's watcher.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "framework/status_notifier.h"
#include "shell/tray_fixture.h"
#include "support/private_session.h"
#include "support/regex.h"
#include "support/tray_bus.h"

namespace quorvel::shell {
namespace {

using quorvel::testing::TrayClient;
using quorvel::testing::TrayWatcher;
using quorvel::testing::wait_until;
using quorvel::shell::testing::TrayFixture;

// Runs the tray tests in two passes: the runner test starts the TrayDesktop tests again inside a
// private session bus, and outside it they skip themselves. Inside, a TrayWatcher receives the
// registrations, and a TrayClient built from a registered service name reads the item's properties
// and menu and clicks its entries. Changes and clicks take effect asynchronously, so the tests
// wait for a condition before they compare. The last test needs no bus and checks the tray model
// without one.
constexpr quorvel::testing::PrivateSession kSession{"QUORVEL_TEST_TRAY_SESSION"};


// Built from this process's id, so a lookup by prefix finds the items of this test process.
std::string item_prefix() { return quorvel::testing::status_notifier_item_prefix(::getpid()); }

// 32 x 32 RGBA in one colour.
std::vector<unsigned char> square_icon() {
  std::vector<unsigned char> rgba;
  // Four different bytes per pixel make a mix-up of the channels visible; 32 * 32 pixels give 4096
  // bytes.
  for (int i = 0; i < 32 * 32; ++i) rgba.insert(rgba.end(), {0x2b, 0x6c, 0xe0, 0xff});
  return rgba;
}

TEST(TrayDesktopRunner, RunsInsideASessionBus) {
  // Without this skip, an inner run that included this test would start yet another one.
  if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
  kSession.run("TrayDesktop.*");
}

TEST(TrayDesktop, ExportsTheItemAndFollowsTheMenu) {
  if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of TrayDesktopRunner";
  TrayWatcher watcher;
  TrayFixture fixture({}, true, square_icon());
  auto registrations = watcher.wait_for_registrations(1);
  ASSERT_EQ(registrations.size(), 1u);
  const std::string service = registrations[0].service;
  EXPECT_TRUE(service.starts_with(item_prefix())) << service;
  EXPECT_EQ(quorvel::testing::bus_name_with_prefix(item_prefix()), service);

  TrayClient client(service);
  EXPECT_EQ(client.string_property("Title"), "Quorvel");
  EXPECT_EQ(client.tooltip_title(), "Quorvel");
  EXPECT_EQ(client.string_property("Status"), "Active");
  EXPECT_EQ(client.string_property("Menu"), "/MenuBar");
  EXPECT_EQ(client.string_property("ItemIsMenu"), "true");
  auto icon = client.icon();
  ASSERT_EQ(icon.size(), 1u);
  EXPECT_EQ(icon[0].width, 32);
  EXPECT_EQ(icon[0].height, 32);
  ASSERT_EQ(icon[0].argb.size(), 4096u);
  // The first two pixels: alpha has moved to the front, so 2b 6c e0 ff in the source is read as ff
  // 2b 6c e0.
  EXPECT_EQ(std::vector<unsigned char>(icon[0].argb.begin(), icon[0].argb.begin() + 8),
            (std::vector<unsigned char>{0xff, 0x2b, 0x6c, 0xe0, 0xff, 0x2b, 0x6c, 0xe0}));

  // The first layout is kept because its last entry, Quit, is compared by id after the menu has
  // changed.
  auto [first_revision, stopped] = client.layout();
  EXPECT_EQ(client.labels(), testing::desktop_labels({"Start Recording"}));

  // Every menu change is a new revision, announced.
  const int updates = watcher.layout_updates();
  fixture.control->recording = true;
  update_tray_menu_async(fixture.app());
  // Compared with the count taken before the change, so an earlier announcement cannot satisfy the
  // wait.
  EXPECT_TRUE(wait_until([&] { return watcher.layout_updates() > updates; }));
  EXPECT_GT(client.layout().first, first_revision);
  EXPECT_EQ(client.labels(), testing::desktop_labels({"\u23F8 Pause Recording", "\u23F9 Stop Recording"}));

  // A click reaches the handler: the hidden window comes back.
  auto window = fixture.app().get_window("main");
  // Hidden first, so that being visible afterwards can only come from the click.
  ASSERT_TRUE(window->hide());
  EXPECT_EQ(client.click(client.id_of("Open Main Window")), "");
  EXPECT_TRUE(wait_until([&] { return window->is_visible(); }));
  // Ids stay with their items across menu changes; unknown ids are refused.
  set_tray_intermediate_state(fixture.app(), TrayRecordingState::Stopping);
  EXPECT_EQ(client.labels()[0], "\u23F9 Stopping... (disabled)");
  // The recording menu had one entry more than the first one, which moved Quit down; its id must
  // still be the old one.
  EXPECT_EQ(client.id_of("Quit"), stopped.back().id);
  // click answers an empty string on success and an error text otherwise.
  EXPECT_NE(client.click(999999), "");
}

TEST(TrayDesktop, ClicksRunOnTheMainThreadAndDisabledItemsDoNothing) {
  if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of TrayDesktopRunner";
  TrayWatcher watcher;
  TrayFixture fixture;
  struct Seen {
    std::string id;
    bool on_main;
  };
  // The fixture is declared earlier and so destroyed later than these locals. The handler holds
  // shared ownership of both, so a late event still finds them alive.
  auto seen = std::make_shared<std::vector<Seen>>();
  auto mutex = std::make_shared<std::mutex>();
  framework::TrayConfig config;
  config.id = "probe";
  config.tooltip = "Probe";
  config.menu = *framework::Menu::with_items({framework::menu_item("a", "A"), framework::menu_item("b", "B", false)});
  config.on_menu_event = [seen, mutex](framework::AppHandle app, const framework::MenuEvent& event) {
    std::lock_guard lock(*mutex);
    seen->push_back({event.id, app.on_main_thread()});
  };
  ASSERT_TRUE(fixture.app().create_tray(std::move(config)));
  // The fixture's own tray registers first and the probe second, hence index 1 below.
  auto registrations = watcher.wait_for_registrations(2);
  ASSERT_EQ(registrations.size(), 2u);
  TrayClient client(registrations[1].service);
  ASSERT_EQ(client.string_property("Title"), "Probe");
  // Clicking a disabled entry is no error, unlike an unknown id, so only the missing event shows
  // that it was ignored. It is clicked before A, so its event would be expected ahead of A's.
  EXPECT_EQ(client.click(client.id_of("B")), "");
  EXPECT_EQ(client.click(client.id_of("A")), "");
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(*mutex);
    return !seen->empty();
  }));
  // A pass through the main thread gives a handler call still queued there its turn before the
  // events are counted.
  fixture.running().on_main([] { return 0; });
  std::lock_guard lock(*mutex);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].id, "a");
  EXPECT_TRUE((*seen)[0].on_main);
}

TEST(TrayDesktop, RegistersWithAWatcherThatAppearsLateAndAgainAfterARestart) {
  if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of TrayDesktopRunner";
  TrayFixture fixture;
  std::string service;
  // The item owns its bus name before there is a watcher; the name is kept to compare with both
  // registrations.
  ASSERT_TRUE(wait_until([&] { return !(service = quorvel::testing::bus_name_with_prefix(item_prefix())).empty(); }));
  {
    // The block ends this watcher's life, so the next one acts as a restarted panel. The item must
    // register again by itself, under the same name.
    TrayWatcher watcher;
    auto registrations = watcher.wait_for_registrations(1);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].service, service);
  }
  TrayWatcher restarted;
  auto registrations = restarted.wait_for_registrations(1);
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].service, service);
}

TEST(TrayWithoutBus, TheModelWorksAloneAndSaysSoOnce) {
  // In place before the start, so that the message is caught however early it comes.
  log::ScopedCapture capture;
  auto icon = std::make_shared<framework::TrayIcon>(std::weak_ptr<framework::AppCore>(), framework::TrayConfig{});
  // No socket exists at this address, yet the start succeeds: the missing bus is reported in the
  // log, not as an error.
  auto presenter = framework::start_status_notifier(icon, {"unix:path=/nonexistent/quorvel-test-bus"});
  ASSERT_TRUE(presenter.has_value()) << presenter.error();
  icon->set_presenter(std::move(*presenter));
  EXPECT_TRUE(wait_until([&] { return capture->contains("Tray: no session bus"); }));
  EXPECT_TRUE(icon->set_menu(*framework::Menu::with_items({framework::menu_item("quit", "Quit")})));
  EXPECT_TRUE(icon->set_tooltip("Quorvel"));
  EXPECT_EQ(icon->menu().entries().size(), 1u);
  // Lets go of the icon before the count, so a message repeated while it is torn down would be
  // counted too.
  icon.reset();
  std::size_t lines = 0;
  for (const auto& record : capture->records()) lines += record.message.starts_with("Tray: no session bus");
  EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace quorvel::shell
