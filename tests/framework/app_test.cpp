/*
 * Checks the application framework from build to exit: managed state, plugins, setup, events,
 * windows, tray menus and the exit sequence. Some tests use an App that is built but not running;
 * those that need the event loop move it into RunningApp, which runs it on a second thread, and
 * reach it through the handle. In these, on_main with a trivial function serves as a barrier: the
 * tests rely on earlier work for the main thread being finished once it returns.
 */
#include "framework/app.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/runtime_channel.h"
#include "framework/app_harness.h"
#include "framework/ipc_server.h"

namespace quorvel::framework {
namespace {

using namespace std::chrono_literals;
using quorvel::framework::testing::RunningApp;
using ::testing::ElementsAre;

// Slot and Other exist only to be two different types, since the registry looks values up by type.
struct Slot {
  int value;
};
struct Other {
  std::string text;
};

TEST(StateRegistryTest, FirstValueStaysAndUnregisteredIsNone) {
  StateRegistry states;
  EXPECT_EQ(states.try_state<Slot>(), nullptr);
  EXPECT_TRUE(states.manage(Slot{1}));
  EXPECT_FALSE(states.manage(Slot{2}));  // dropped, no error
  EXPECT_EQ(states.try_state<Slot>()->value, 1);
  EXPECT_EQ(states.try_state<Other>(), nullptr);
  EXPECT_TRUE(states.manage(Other{"x"}));
  EXPECT_EQ(states.try_state<Other>()->text, "x");
}

TEST(AppTest, PluginsRunInRegistrationOrderAndAFailingOneStopsTheBuild) {
  auto dir = testing::fresh_dir("plugins");
  std::vector<std::string> ran;
  // Makes a plugin whose setup records its name before it may fail, so a failing plugin still
  // appears in ran. The name is copied into the lambda because the parameter is gone by the time
  // setup runs.
  auto plugin = [&](std::string name, bool fail = false) {
    Plugin p;
    p.name = name;
    p.setup = [&ran, name, fail](AppHandle) -> Status {
      ran.push_back(name);
      if (fail) return Err("no display");
      return Ok();
    };
    return p;
  };
  auto app = Builder()
                 .plugin(plugin("single-instance"))
                 .plugin(plugin("notification"))
                 .plugin(plugin("store"))
                 .plugin(plugin("dialog"))
                 .build(testing::test_config(dir));
  ASSERT_TRUE(app) << app.error();
  EXPECT_THAT(app->handle().plugins(), ElementsAre("single-instance", "notification", "store", "dialog"));
  EXPECT_THAT(ran, ElementsAre("single-instance", "notification", "store", "dialog"));

  ran.clear();
  // "updater" comes after the failing plugin and must not appear in ran; the error names the
  // plugin and adds its reason.
  auto failed = Builder().plugin(plugin("store")).plugin(plugin("dialog", true)).plugin(plugin("updater"))
                    .build(testing::test_config(dir));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to initialise plugin dialog: no display");
  EXPECT_THAT(ran, ElementsAre("store", "dialog"));
}

TEST(AppTest, BuildFailsWhenTheTransportCannotStart) {
  auto dir = testing::fresh_dir("blocked");
  std::filesystem::create_directories(dir / "ipc.json");  // a folder where the file goes
  // No event loop is started here, so the transport must already start, and fail, inside build.
  auto app = Builder().build(testing::test_config(dir));
  ASSERT_FALSE(app);
  EXPECT_THAT(app.error(), ::testing::StartsWith("Failed to start the IPC server: Failed to write"));
}

TEST(IpcPortTest, EnvironmentVariableIsAPortOrAnError) {
  struct Case {
    const char* value;
    // A null value means that the variable is unset, which reads as 0 just like an empty text.
    // 70000 is above the 16-bit limit of 65535, and "80x" and " 80" are refused rather than read
    // in part.
    std::optional<std::uint16_t> port;
  } cases[] = {{nullptr, 0}, {"", 0}, {"8080", 8080}, {"65535", 65535}, {"70000", std::nullopt},
               {"-1", std::nullopt}, {"80x", std::nullopt}, {" 80", std::nullopt}};
  for (auto& c : cases) {
    if (c.value) setenv(kIpcPortVariable, c.value, 1);
    else unsetenv(kIpcPortVariable);
    auto port = ipc_port_from_environment();
    if (c.port) {
      // The table expects no port 1, so an error falls back to a value that fails the comparison.
      EXPECT_EQ(port.value_or(1), *c.port) << (c.value ? c.value : "unset");
    } else {
      ASSERT_FALSE(port) << c.value;
      EXPECT_THAT(port.error(), ::testing::HasSubstr("QUORVEL_IPC_PORT must be a port number")) << c.value;
    }
  }
  // The environment belongs to the whole process, so the last case must not reach later tests.
  unsetenv(kIpcPortVariable);
}

TEST(AppTest, SetupRunsOnceOnTheMainThreadAfterTheWindowsExist) {
  auto dir = testing::fresh_dir("setup");
  // Atomic because setup writes them on the app's thread while the test reads them on its own.
  std::atomic<int> runs{0};
  std::atomic<bool> saw_window{false}, on_main{false};
  auto app = Builder()
                 .setup([&](AppHandle a) -> Status {
                   ++runs;
                   saw_window = a.get_window("main") != nullptr;
                   on_main = a.on_main_thread();
                   return Ok();
                 })
                 .build(testing::test_config(dir));
  ASSERT_TRUE(app) << app.error();
  RunningApp running(std::move(*app));
  // The barrier: without it the checks could run before the loop has reached setup.
  running.on_main([] { return 0; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(saw_window);
  EXPECT_TRUE(on_main);
  // The same question asked from the test's thread, which is not the app's main thread.
  EXPECT_FALSE(running.handle().on_main_thread());
}

TEST(AppTest, EmitReachesListenersUntilUnlistened) {
  auto dir = testing::fresh_dir("emit");
  auto app = Builder().build(testing::test_config(dir));
  ASSERT_TRUE(app) << app.error();
  AppHandle h = app->handle();
  std::mutex m;
  std::vector<std::string> got;
  auto id = h.listen("transcript-update", [&](const std::string& payload) {
    std::lock_guard lock(m);
    got.push_back(payload);
  });
  h.listen("other", [&](const std::string&) { ADD_FAILURE() << "wrong listener"; });
  // The app is not running and nothing waits afterwards, so listeners must have been called by the
  // time emit returns.
  ASSERT_TRUE(h.emit("transcript-update", R"({"text":"a"})"));
  h.unlisten(id);
  // Emitting with no listener left still succeeds; only the first payload is in got.
  ASSERT_TRUE(h.emit_value("transcript-update", json::Object{{"text", "b"}}));
  EXPECT_THAT(got, ElementsAre(R"({"text":"a"})"));

  // Refused are an empty name, a space, a dot and a letter outside ASCII. The name after the loop
  // shows that colon, slash, underscore, hyphen and digits are accepted.
  for (std::string bad : {"", "has space", "dot.name", "ümlaut"}) {
    auto status = h.emit(bad, "null");
    ASSERT_FALSE(status) << bad;
    EXPECT_THAT(status.error(), ::testing::HasSubstr("invalid event name"));
  }
  EXPECT_TRUE(h.emit_value("app:ready/now_1-x", nullptr));
}

TEST(AppTest, CloseRequestGoesThroughTheHookWhichMayPreventIt) {
  auto dir = testing::fresh_dir("close");
  auto config = testing::test_config(dir);
  // A second window whose close is not prevented, to compare with main.
  config.windows.push_back(WindowConfig{"main2", "Other", 400, 300, true});
  std::vector<std::string> events;
  auto app = Builder()
                 .on_window_event([&](Window& w, WindowEvent& e) {
                   events.push_back(w.label() + (e.kind() == WindowEvent::Kind::CloseRequested ? ":close" : ":destroyed"));
                   if (e.kind() == WindowEvent::Kind::CloseRequested && w.label() == "main") {
                     // Preventing the close keeps main alive, merely hidden, so no ":destroyed"
                     // event follows for it. For main2 nothing is prevented and both events
                     // arrive.
                     e.prevent_close();
                     ASSERT_TRUE(w.hide());
                   }
                 })
                 .build(config);
  ASSERT_TRUE(app) << app.error();
  RunningApp running(std::move(*app));
  auto& h = running.handle();
  auto main = h.get_window("main");
  auto other = h.get_window("main2");
  ASSERT_TRUE(main && other);
  main->request_close();
  other->request_close();
  // Both requests come from the test's thread, so events is read only after this barrier.
  running.on_main([] { return 0; });
  EXPECT_THAT(events, ElementsAre("main:close", "main2:close", "main2:destroyed"));
  EXPECT_FALSE(main->is_visible());
  EXPECT_FALSE(main->destroyed());
  // A destroyed window can no longer be found by label, while the pointer in other is still held
  // and its operations fail.
  EXPECT_EQ(h.get_window("main2"), nullptr);
  EXPECT_FALSE(other->show());  // a destroyed window refuses operations

  // The hidden window remains fully usable: it can be restored, shown, focused and sent a script.
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->unminimize());
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_focus());
  ASSERT_TRUE(main->eval("window.focus()"));
  EXPECT_TRUE(main->is_visible() && main->is_focused() && !main->is_minimized());
  EXPECT_THAT(main->evaluated_scripts(), ElementsAre("window.focus()"));
}

TEST(AppTest, TrayMenuChoicesReachTheHandlerOnTheMainThread) {
  auto dir = testing::fresh_dir("tray");
  auto app = Builder().build(testing::test_config(dir));
  ASSERT_TRUE(app) << app.error();
  RunningApp running(std::move(*app));
  auto& h = running.handle();

  auto menu = Menu::with_items({menu_item("toggle_recording", "Start Recording"), MenuSeparator{},
                                menu_item_generated("⏹ Stopping...", false), menu_item("quit", "Quit")});
  ASSERT_TRUE(menu) << menu.error();
  // The handler runs on the app's thread and sends the chosen id through this channel, along with
  // whether it was on the main thread.
  auto [tx, rx] = runtime::channel<std::pair<std::string, bool>>();
  TrayConfig config{"main-tray", "Quorvel", {1, 2, 3}, *menu,
                    [tx = tx](AppHandle a, const MenuEvent& e) { tx.send({e.id, a.on_main_thread()}); }};
  auto tray = h.create_tray(config);
  ASSERT_TRUE(tray) << tray.error();
  // The refusal is for the repeated id "main-tray"; the first icon stays registered and is the one
  // found below.
  EXPECT_FALSE(h.create_tray(config));  // one icon per id
  EXPECT_EQ(h.tray_by_id("main-tray"), *tray);
  EXPECT_EQ(h.tray_by_id("other"), nullptr);
  EXPECT_EQ((*tray)->tooltip(), "Quorvel");

  // Sent from the test's thread, yet the handler must report that it ran on the main thread.
  ASSERT_TRUE((*tray)->deliver_menu_choice("quit"));
  // The limit turns a lost choice into a failed check instead of a hang.
  auto choice = rx.recv_for(10s);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->first, "quit");
  EXPECT_TRUE(choice->second);

  auto replaced = Menu::with_items({menu_item("resume_recording", "▶ Resume Recording")});
  // Replaces the whole menu: its four entries give way to one.
  ASSERT_TRUE((*tray)->set_menu(*replaced));
  ASSERT_EQ((*tray)->menu().entries().size(), 1u);

  // The handler tells items apart by id, so a repeated id is refused when the menu is made, before
  // a tray is involved.
  auto duplicate = Menu::with_items({menu_item("quit", "Quit"), menu_item("quit", "Quit again")});
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), "duplicate menu item id 'quit'");
}

TEST(AppTest, ExitRunsExitRequestedThenExitAndMayBePrevented) {
  auto dir = testing::fresh_dir("exit");
  auto app = Builder().build(testing::test_config(dir));
  ASSERT_TRUE(app) << app.error();
  std::mutex m;
  std::vector<std::string> seen;
  std::atomic<bool> prevent{true};
  // The hook runs on the app's thread and refers to the locals above. They are declared before
  // running, so they outlive the thread, which is joined when running is destroyed.
  RunningApp running(std::move(*app), [&](AppHandle, RunEvent& e) {
    std::lock_guard lock(m);
    seen.push_back((e.kind() == RunEvent::Kind::Exit ? "exit:" : "requested:") + std::to_string(e.code()));
    if (e.kind() == RunEvent::Kind::ExitRequested && prevent) e.prevent_exit();
  });
  running.handle().exit(3);
  // The hook refused exit(3), so the loop must still answer; this call would not return a value
  // otherwise.
  running.on_main([] { return 0; });  // still running
  // Must be cleared before stop, whose join would otherwise wait for a loop that never ends.
  prevent = false;
  EXPECT_EQ(running.stop(7), 7);
  // There is no "exit:3", because the first request was prevented. The second passes both stages
  // with its own code. Reading seen without the lock is fine here, as stop has joined the thread.
  EXPECT_THAT(seen, ElementsAre("requested:3", "requested:7", "exit:7"));
  // Once the loop has ended, new work for the main thread is refused rather than queued and
  // forgotten.
  EXPECT_FALSE(running.handle().run_on_main_thread([] {}));
}

}  // namespace
}  // namespace quorvel::framework
