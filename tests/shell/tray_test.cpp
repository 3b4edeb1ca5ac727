#include "shell/tray.h"

#include <gtest/gtest.h>

#include "shell/tray_fixture.h"
#include "support/log_expect.h"
#include "support/regex.h"

namespace quorvel::shell {
namespace {

using quorvel::shell::testing::head;
using quorvel::shell::testing::kPause;
using quorvel::shell::testing::kResume;
using quorvel::shell::testing::kStart;
using quorvel::shell::testing::kStop;
using quorvel::shell::testing::Row;
using quorvel::shell::testing::rows;
using quorvel::shell::testing::TrayFixture;

using S = TrayRecordingState;

TEST(TrayMenu, EveryStateHasItsItemsAndTheFixedTail) {
  struct Case {
    S state;
    const char* name;
    std::vector<Row> head;
  };
  // An empty id stands for a generated one, which rows() blanks. Pausing and Resuming keep the
  // stop entry, as a recording still exists then; Starting and Stopping offer a single disabled
  // row.
  const Case cases[] = {
      {S::Stopped, "Stopped", {kStart}},
      {S::Starting, "Starting", {{"", "\U0001F504 Starting Recording...", false}}},
      {S::Recording, "Recording", {kPause, kStop}},
      {S::Pausing, "Pausing", {{"", "\u23F8 Pausing...", false}, kStop}},
      {S::Paused, "Paused", {kResume, kStop}},
      {S::Resuming, "Resuming", {{"", "\u25B6 Resuming...", false}, kStop}},
      {S::Stopping, "Stopping", {{"", "\u23F9 Stopping...", false}}},
  };
  const std::vector<Row> tail = {{"", "---", true},
                                 {"open_window", "Open Main Window", true},
                                 {"settings", "Settings", true},
                                 {"check_updates", "Check for Updates", true},
                                 {"", "---", true},
                                 {"quit", "Quit", true}};
  // No tray is created here: building a menu takes only the application handle and a state.
  framework::Builder builder;
  auto app = builder.build(framework::testing::test_config(framework::testing::fresh_dir("tray-menu")));
  ASSERT_TRUE(app) << app.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_state_name(c.state), c.name);
    auto menu = build_tray_menu(app->handle(), c.state);
    ASSERT_TRUE(menu) << menu.error();
    EXPECT_EQ(head(*menu), c.head);
    auto all = rows(*menu);
    // For Recording this is 2 + 6 = 8 rows. The check must be fatal, because the next line steps
    // back from the end by the length of the tail, which is valid only if the menu has that many
    // rows.
    ASSERT_EQ(all.size(), c.head.size() + tail.size());
    EXPECT_EQ(std::vector<Row>(all.end() - static_cast<long>(tail.size()), all.end()), tail);
    // Single code points: no variation selector follows a symbol.
    for (const auto& r : all) EXPECT_EQ(r.text.find("\uFE0F"), std::string::npos) << r.text;
  }
}

TEST(TrayMenu, CreateTrayRegistersTheIconAndRedrawsFromTheRecording) {
  TrayFixture fixture;
  auto tray = fixture.tray();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->tooltip(), "Quorvel");
  EXPECT_EQ(tray->icon(), fixture.app().config().default_window_icon);
  EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{kStart}));
  EXPECT_TRUE(logged(fixture.capture, "Tray: Current recording state: Stopped"));
  EXPECT_TRUE(logged(fixture.capture, "Tray: can_record: true"));

  // A recording started elsewhere: the next refresh follows it, paused too.
  fixture.control->recording = true;
  update_tray_menu(fixture.app());
  EXPECT_TRUE(fixture.menu_becomes({kPause, kStop}));
  fixture.control->paused = true;
  // Despite its name this call has redrawn the menu by the time it returns, so the rows are
  // compared without a wait. update_tray_menu above returns earlier and needs menu_becomes().
  update_tray_menu_async(fixture.app());
  EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{kResume, kStop}));
  EXPECT_TRUE(logged(fixture.capture, "Tray: is_paused: true"));
  EXPECT_TRUE(logged(fixture.capture, "Tray: Recording state is Paused"));

  // The state given is drawn as it is, without asking the recording, which is still paused here.
  set_tray_intermediate_state(fixture.app(), S::Resuming);
  EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{{"", "\u25B6 Resuming...", false}, kStop}));
  EXPECT_TRUE(logged(fixture.capture, "Tray: Setting intermediate state: Resuming"));
  EXPECT_TRUE(logged(fixture.capture, "Tray: Intermediate state menu update result: Ok(())"));
  // A generated id matches no action.
  const auto before = fixture.tray()->menu_revision();
  fixture.choose(std::get<framework::MenuItem>(fixture.tray()->menu().entries()[0]).id);
  // choose() has waited for the handler, so an equal revision shows that the handler redrew
  // nothing.
  EXPECT_EQ(fixture.tray()->menu_revision(), before);
}

TEST(TrayMenu, WithoutTheIconMenuChangesOnlyLog) {
  framework::Builder builder;
  auto app = builder.build(framework::testing::test_config(framework::testing::fresh_dir("tray-none")));
  ASSERT_TRUE(app) << app.error();
  // create_tray has not been called yet, so neither of the next two calls finds an icon. They log
  // that and return.
  log::ScopedCapture capture;
  set_tray_intermediate_state(app->handle(), S::Pausing);
  update_tray_menu_async(app->handle());
  // The result of an update is logged only when there was an icon to update.
  EXPECT_EQ(capture->text().find("update result"), std::string::npos);
  EXPECT_NE(capture->text().find("Tray: Could not find tray with id 'main-tray'"), std::string::npos);
  // Created twice: the second fails with the framework's error.
  EXPECT_TRUE(create_tray(app->handle()));
  EXPECT_FALSE(create_tray(app->handle()));
}

TEST(TrayActions, PauseShowsPausingThenTheRealState) {
  TrayFixture fixture;
  fixture.control->recording = true;
  // Must come before the choice: without the gate the pause could finish before the "Pausing..."
  // row is looked at.
  fixture.control->hold();
  // Three redraws are due from here: the transient menu and the two described further down.
  // Starting at revision 1, the test waits for 4.
  auto before = fixture.tray()->menu_revision();
  fixture.choose("pause_recording");
  EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{{"", "\u23F8 Pausing...", false}, kStop}));
  fixture.control->release();
  EXPECT_TRUE(fixture.menu_becomes({kResume, kStop}));
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return fixture.capture->contains("Recording paused from tray"); }));
  // The task's redraw, then the pause's own one a moment later.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return fixture.tray()->menu_revision() >= before + 3; }));
  EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{kResume, kStop}));

  // A released gate stays open, since its future remains ready for later operations. The resume
  // therefore needs a gate of its own.
  fixture.control->hold();
  fixture.choose("resume_recording");
  EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{{"", "\u25B6 Resuming...", false}, kStop}));
  fixture.control->release();
  EXPECT_TRUE(fixture.menu_becomes({kPause, kStop}));
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return fixture.capture->contains("Recording resumed from tray"); }));
}

TEST(TrayActions, AFailingActionRedrawsTheRealStateAtOnce) {
  // A refusal asks the recording for no refresh, and the delay is long: only
  // the task's own redraw can replace the transient menu.
  TraySettings settings;
  settings.refresh_delay = std::chrono::seconds(3);
  TrayFixture fixture(settings);
  // The error stays set for all three cases. finish() returns it before touching the flags, so the
  // real state remains Stopped and "Start Recording" is the menu to come back to.
  fixture.control->fail_with("No recording is currently active");
  struct Case {
    const char* id;
    const char* line;
  };
  const Case cases[] = {
      {"pause_recording", "Failed to pause recording from tray: No recording is currently active"},
      {"resume_recording", "Failed to resume recording from tray: No recording is currently active"},
      {"stop_recording", "Tray: Failed to stop recording: No recording is currently active"},
  };
  std::atomic<int> stop_events{0};
  fixture.app().listen(kRecordingStopCompleteEvent, [&](const std::string&) { ++stop_events; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto before = fixture.tray()->menu_revision();
    fixture.choose(c.id);
    // The transient menu is the first redraw and the task's own the second. The rows are checked
    // only after both, because kStart was also the menu before the choice.
    EXPECT_TRUE(quorvel::testing::wait_until([&] { return fixture.tray()->menu_revision() >= before + 2; }));
    EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{kStart}));
    EXPECT_TRUE(logged(fixture.capture, c.line));
  }
  // The completion event belongs to a stop that succeeded; the refused one in the last case must
  // not send it.
  EXPECT_EQ(stop_events.load(), 0);
}

TEST(TrayActions, StopEmitsCompleteOnceAndNeverSticksInStopping) {
  TraySettings settings;
  settings.refresh_delay = std::chrono::seconds(3);
  TrayFixture fixture(settings);
  std::atomic<int> stop_events{0};
  fixture.app().listen(kRecordingStopCompleteEvent, [&](const std::string& payload) {
    EXPECT_EQ(payload, "true");
    ++stop_events;
  });
  // Hidden first, so that the visibility check below can only pass if the choice itself showed the
  // window.
  ASSERT_TRUE(fixture.app().get_window("main")->hide());
  fixture.control->recording = true;
  fixture.control->hold();
  fixture.choose("stop_recording");
  EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{{"", "\u23F9 Stopping...", false}}));
  // Checked while the stop is still held: the window has to appear before the recording has ended,
  // not after.
  EXPECT_TRUE(fixture.app().get_window("main")->is_visible());
  fixture.control->release();
  EXPECT_TRUE(fixture.menu_becomes({kStart}));
  EXPECT_TRUE(logged(fixture.capture, "Tray: Recording stopped successfully"));
  EXPECT_EQ(stop_events.load(), 1);
  auto stops = fixture.control->stops();
  ASSERT_EQ(stops.size(), 1u);
  // The folder and the fixed part of the name are compared as plain text and only the rest by
  // pattern, so no character of the path can act as pattern syntax. The time is written with
  // hyphens in place of colons.
  const std::string prefix = (fixture.dir() / "recording-").string();
  ASSERT_TRUE(stops[0].starts_with(prefix)) << stops[0];
  EXPECT_TRUE(std::regex_match(stops[0].substr(prefix.size()),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.wav)")))
      << stops[0];

  // A stop from a menu left over after the recording ended elsewhere: the
  // recording answers at once and asks for no refresh; the tray redraws.
  const auto before = fixture.tray()->menu_revision();
  fixture.choose("stop_recording");
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return fixture.tray()->menu_revision() >= before + 2; }));
  EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{kStart}));
  // The count includes the first stop, so 2 means that a stop which found no recording also sends
  // the completion event, once.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return stop_events.load() == 2; }));
}

TEST(TrayActions, ToggleStartsThroughThePageAndFallsBack) {
  struct Case {
    const char* name;
    bool window;
    bool window_closed;
  };
  const Case cases[] = {
      // The page runs the two scripts; the menu waits for the start, then
      // for the fallback.
      {"page", true, false},
      // No page to start anything: the real state at once.
      {"no window", false, false},
      {"scripts fail", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraySettings settings;
    // Nothing runs the page's scripts here, so no recording ever starts and with a page only the
    // fallback can end "Starting"; 300 ms keeps that short. In the other cases it is an hour away,
    // so the redraw must come from the failure itself.
    settings.starting_fallback = c.window && !c.window_closed ? std::chrono::milliseconds(300) : std::chrono::hours(1);
    TrayFixture fixture(settings, c.window);
    // Fetched before the window is closed. Without a window it is not used: both uses depend on
    // the case having one.
    auto window = fixture.app().get_window("main");
    if (c.window_closed) fixture.running().on_main([&] { window->request_close(); return 0; });
    const auto before = fixture.tray()->menu_revision();
    fixture.choose("toggle_recording");
    // Starting, then the redraw.
    EXPECT_TRUE(quorvel::testing::wait_until([&] { return fixture.tray()->menu_revision() >= before + 2; }));
    EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{kStart}));
    EXPECT_TRUE(logged(fixture.capture, "Tray: Setting intermediate state: Starting"));
    EXPECT_TRUE(logged(fixture.capture, "Emitting start recording event from tray"));
    if (c.window && !c.window_closed) {
      // The order matters: the flag has to be stored before the navigation, which unloads the
      // page, while sessionStorage lives on for the page loaded next.
      EXPECT_EQ(window->evaluated_scripts(),
                (std::vector<std::string>{"window.focus()", "sessionStorage.setItem('autoStartRecording', 'true')",
                                          "window.location.assign('/')"}));
    }
    EXPECT_TRUE(fixture.control->stops().empty());
  }
}

TEST(TrayActions, AStaleStartRedrawsAndStopsNothing) {
  TraySettings settings;
  settings.refresh_delay = std::chrono::seconds(3);
  TrayFixture fixture(settings);
  // Only the flag is changed and no refresh is asked for, so the tray still offers "Start
  // Recording" although a recording runs.
  fixture.control->recording = true;
  const auto before = fixture.tray()->menu_revision();
  fixture.choose("toggle_recording");
  // One redraw is enough here, against two for a real start. With a refresh delay of 3 seconds, it
  // comes from the handler's own check of the state.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return fixture.tray()->menu_revision() >= before + 1; }));
  EXPECT_EQ(fixture.menu_head(), (std::vector<Row>{kPause, kStop}));
  EXPECT_TRUE(fixture.control->stops().empty());
  EXPECT_TRUE(fixture.control->is_recording());
  // The window is focused, but the auto-start flag is not stored and the page is not reloaded,
  // which would disturb the running recording.
  EXPECT_EQ(fixture.app().get_window("main")->evaluated_scripts(), (std::vector<std::string>{"window.focus()"}));
}

TEST(TrayActions, WindowItemsShowTheWindowAndRunTheirScripts) {
  struct Case {
    const char* id;
    std::vector<std::string> scripts;
  };
  const Case cases[] = {
      {"open_window", {"window.focus()"}},
      {"settings", {"window.focus()", "window.location.assign('/settings')"}},
      {"check_updates", {"window.focus()", "window.dispatchEvent(new CustomEvent('check-updates-from-tray'))"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A new fixture for each case, because the window's list of scripts grows with each choice and
    // is compared whole.
    TrayFixture fixture;
    auto window = fixture.app().get_window("main");
    // Hidden and minimized first, so the checks on visibility and minimizing below need a real
    // change to pass.
    ASSERT_TRUE(window->hide());
    ASSERT_TRUE(window->minimize());
    fixture.choose(c.id);
    EXPECT_TRUE(window->is_visible());
    EXPECT_FALSE(window->is_minimized());
    EXPECT_TRUE(window->is_focused());
    EXPECT_EQ(window->evaluated_scripts(), c.scripts);
  }
  // Without a window the items only log.
  TrayFixture headless({}, false);
  headless.choose("settings");
  EXPECT_TRUE(logged(headless.capture, "Could not find main window"));
}

TEST(TrayActions, QuitEndsWithExitCodeZero) {
  TrayFixture fixture;
  fixture.control->recording = true;
  fixture.choose("quit");
  // The 7 differs from quit's code on purpose: getting 0 back shows that the exit code was set by
  // the menu choice and not by this stop. A running recording does not change it.
  EXPECT_EQ(fixture.running().stop(7), 0);
}

}  // namespace
}  // namespace quorvel::shell
