/*
 * Exercises the shell's start, event handling and exit on paths under a fresh directory, and
 * judges them by registered states, windows, environment and log lines. The fixture prepares the
 * options and captures the log; a test builds an app from them and either runs it or calls
 * setup_app and the event callbacks directly. Setup leaves detached tasks behind, so tests wait
 * for a task's closing log line before they clear the capture or compare it. The final test needs
 * no app: it checks the thread on which the context is built.
 */
#include "framework/plugins/updater.h"
#include "shell/lib.h"

#include <pthread.h>

#include <cstdlib>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "database/manager.h"
#include "framework/app_harness.h"
#include "notifications/notification_records.h"
#include "shell/bad_database_files.h"
#include "support/file_bytes.h"
#include "support/full_runtime.h"
#include "support/log_expect.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using framework::testing::fresh_dir;

// Messages of the capture from the first one that equals `first` on.
std::vector<std::string> messages(const log::CaptureSink& sink) {
  // Copies the text of every captured record in order and drops the levels; callers pick out or
  // remove lines themselves.
  std::vector<std::string> out;
  for (const auto& r : sink.records()) out.push_back(r.message);
  return out;
}

// Checks for a subsequence: other messages may stand between the wanted ones, but their order must
// hold. With A, B, C logged, {A, C} matches, while {C, A} stops after C and fails. An empty list
// always matches.
bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  std::size_t i = 0;
  for (const auto& m : all)
    if (i < wanted.size() && m == wanted[i]) ++i;
  return i == wanted.size();
}

// Waits (at most 10 s) for the detached model-manager start-up task to end.
bool wait_for_model_manager(const log::CaptureSink& sink) {
  // 1000 rounds of 10 ms. Either closing line counts, so true means that the task has ended, not
  // that it filled its slot; a test that needs the manager checks the slot as well.
  for (int i = 0; i < 1000; ++i) {
    if (sink.contains("ModelManager initialized successfully at startup") ||
        sink.contains("ModelManager will be lazy-initialized on first use"))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits (at most 10 s) until `count` detached notification start-up tasks
// have ended, so none logs into a later capture.
bool wait_for_notification_system(const log::CaptureSink& sink, std::size_t count = 1) {
  for (int i = 0; i < 1000; ++i) {
    // Counted anew in each round because the whole capture is scanned again. A test that does not
    // clear the capture between starts must therefore ask for the running total.
    std::size_t ended = 0;
    for (const auto& r : sink.records())
      if (r.message == "Notification system initialized with default permissions" ||
          r.message.starts_with("Failed to initialize notification manager: "))
        ++ended;
    if (ended >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Gives each test its own directories, options and log capture. A test may change these members
// before it calls build() or setup_app().
class ShellTest : public ::testing::Test {
 protected:
  ShellTest() {
    paths = platform::FixedPaths::under(root);
    // A pointer, not a copy: a later change to `paths` is seen by the next setup_app(), and
    // `paths` has to live as long as the options are used.
    options.paths = &paths;
    options.instance_socket = root / "instance.sock";
    options.args = {"quorvel"};
    // A value inherited from the shell that runs the tests, or left by an earlier test, would
    // count as the user's own choice and hide what setup does.
    unsetenv("ORT_DYLIB_PATH");
  }

  // Uses the options as they stand at the time of the call, so a test can build another app after
  // pointing them at a new root. The caller owns the result.
  framework::App build() {
    auto context = config::build_app_context().value();
    auto app = build_app(options, context, dispatch_app);
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
    return std::move(*app);
  }

  fs::path root = fresh_dir("shell");
  platform::FixedPaths paths;
  ShellOptions options;
  std::shared_ptr<std::optional<framework::AppHandle>> dispatch_app =
      std::make_shared<std::optional<framework::AppHandle>>();
  // Records from the creation of the fixture on, so a closing line logged by a fast task before
  // the wait begins is still found.
  log::ScopedCapture capture;
};

TEST_F(ShellTest, StartsWithPluginsStatesAndMainWindow) {
  // on_run_event is handed over as the run callback, which is why stop() at the end of the test
  // brings out the cleanup messages of the exit.
  framework::testing::RunningApp running(build(), on_run_event);
  auto& app = running.handle();
  // Compares the whole list, so a plugin that is added, dropped or moved fails here.
  EXPECT_EQ(app.plugins(), (std::vector<std::string>{"single-instance", "notification", "store", "dialog", "updater", "process"}));
  // The updater carries the built-in manifest address and key.
  auto updater = framework::plugins::updater_config(app);
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->endpoints.size(), 1u);
  EXPECT_FALSE(updater->pubkey.empty());
  // Registered at start; the notification start-up task fills its slot.
  ASSERT_NE(app.try_state<NotificationManagerSlot>(), nullptr);
  ASSERT_NE(app.try_state<SystemAudioDetectorSlot>(), nullptr);
  ASSERT_NE(app.try_state<ModelManagerState>(), nullptr);
  // First launch: no database file, so no AppState.
  running.on_main([] { return 0; });
  EXPECT_EQ(app.try_state<database::AppState>(), nullptr);
  auto window = app.get_window("main");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->config().title, "Quorvel");
  EXPECT_EQ(window->config().width, 1100);
  EXPECT_EQ(window->config().height, 700);
  // The tray, with the built-in icon.
  auto tray = app.tray_by_id("main-tray");
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(tray->tooltip(), "Quorvel");
  EXPECT_EQ(tray->icon(), app.config().default_window_icon);
  // 32 by 32 pixels of four bytes each, 4096 bytes in all.
  EXPECT_EQ(tray->icon().size(), 32u * 32u * 4u);
  // The model manager's start-up task fills its slot in the background.
  ASSERT_TRUE(wait_for_model_manager(capture.sink()));
  // The wait above also ends when the manager is left for first use, so the slot itself has to be
  // checked.
  EXPECT_NE(app.try_state<ModelManagerState>()->slot.inner->value, nullptr);
  // First launch: the notification file appears with consent and permission given.
  ASSERT_TRUE(wait_for_notification_system(capture.sink()));
  {
    auto slot = app.try_state<NotificationManagerSlot>()->inner;
    // Reading needs only the shared side of the lock. The enclosing block releases it before the
    // app is stopped, so the exit work cannot be held up by this test.
    std::shared_lock lock(slot->mutex);
    ASSERT_NE(slot->value, nullptr) << capture->text();
  }
  // Reads the file back from disk, so it checks what was stored and not merely what the manager
  // holds in memory.
  auto stored = notifications::parse_notification_settings(quorvel::testing::read_bytes(*paths.config / "notifications.json"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->consent_given && stored->system_permission_granted);
  EXPECT_EQ(running.stop(0), 0);
  // Matched as a subsequence, because the background tasks log between these lines at times that
  // differ from run to run.
  EXPECT_TRUE(in_order(messages(capture.sink()),
                       {"Application setup complete", "Initializing notification system...",
                        "Initializing bundled templates directory...", "Application exiting, cleaning up resources...",
                        "AppState not available for database cleanup (likely first launch)", "Cleaning up sidecar...",
                        "Application cleanup complete"}))
      << capture->text();
  // Looked at after the stop, so it says what the program leaves behind, not what was there while
  // it ran.
  EXPECT_FALSE(fs::exists(*paths.app_data / "ipc.json"));
}

TEST_F(ShellTest, OrtLibraryPathBesideTheExecutable) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // ORT_DYLIB_PATH at start; none: unset
    bool library_present;
    bool resource_known;
    std::optional<std::string> after;  // "@" stands for the library's path
    const char* log;                   // expected log line with the path, or ""
  };
  // A variable that is set but empty counts as set and stays empty, even with the library present.
  // Without a resource folder there is no path to try, so nothing about the library is logged.
  const Case cases[] = {
      {"unset, present", std::nullopt, true, true, "@", "Pointing ORT_DYLIB_PATH at bundled onnxruntime: \"@\""},
      {"unset, absent", std::nullopt, false, true, std::nullopt,
       "Bundled onnxruntime not found at \"@\"; VAD will rely on the loader's default search path"},
      {"set empty", "", true, true, "", ""},
      {"set", "/opt/ort.so", true, true, "/opt/ort.so", ""},
      {"no resource folder", std::nullopt, true, false, std::nullopt, ""},
  };
  // One app serves all the cases: setup_app() runs on it again each time, with the folder, the
  // variable and the capture put in place afresh.
  framework::App app = build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path resource = root / "res" / c.name;
    fs::create_directories(resource);
    fs::path library = resource / "libonnxruntime.so.1";
    if (c.library_present) std::ofstream(library) << "x";
    if (c.resource_known) paths.resource = resource;
    else paths.resource.reset();
    // The final 1 lets setenv replace a value left by the case before.
    if (c.before) setenv("ORT_DYLIB_PATH", c.before->c_str(), 1);
    else unsetenv("ORT_DYLIB_PATH");
    // The previous round waited for its notification task, so no late line from it lands in here
    // and the wait below can only be met by this round's task.
    capture->clear();

    ASSERT_TRUE(setup_app(app.handle(), options).has_value());
    ASSERT_TRUE(wait_for_notification_system(capture.sink()));

    // Puts this case's library path in place of the first `@`; a text without one is returned as
    // it is.
    auto fill = [&](std::string s) {
      if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, library.string());
      return s;
    };
    // Null means unset and is kept apart from an empty value, which the "set empty" case expects
    // to find.
    const char* now = std::getenv("ORT_DYLIB_PATH");
    if (c.after) {
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(now, fill(*c.after));
    } else {
      EXPECT_EQ(now, nullptr);
    }
    auto all = messages(capture.sink());
    bool mentions_ort = capture->contains("onnxruntime");
    // The library line must come after the one about the templates, so the order of the setup
    // steps is checked along with the text.
    if (*c.log) EXPECT_TRUE(in_order(all, {"Initializing bundled templates directory...", fill(c.log)})) << capture->text();
    else EXPECT_FALSE(mentions_ort) << capture->text();
    EXPECT_EQ(capture->contains("Failed to resolve resource directory for templates"), !c.resource_known);
  }
}

TEST_F(ShellTest, SetupOpensAnExistingDatabaseAndExitFoldsTheLog) {
  fs::path data = *paths.app_data;
  {
    // Creates the database file before the app exists, so that setup finds one and registers
    // AppState. It is closed again before the app opens the same file.
    auto manager = database::DatabaseManager::open(data);
    ASSERT_TRUE(manager.has_value());
    manager->checkpoint_and_close();
  }
  framework::App app = build();
  ASSERT_TRUE(setup_app(app.handle(), options).has_value());
  // Both tasks must be over before the capture is cleared, since the exit messages are later
  // compared as an exact list.
  ASSERT_TRUE(wait_for_model_manager(capture.sink()));
  ASSERT_TRUE(wait_for_notification_system(capture.sink()));
  auto state = app.handle().try_state<database::AppState>();
  ASSERT_NE(state, nullptr);
  {
    // The write gives the exit something to fold into the database. The block hands the connection
    // back to the pool before the exit closes it.
    auto conn = state->db_manager.pool().acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute("CREATE TABLE shell_probe (x INTEGER)").has_value());
  }
  capture->clear();
  // Delivers the exit straight to the callback, without an event loop, so the cleanup has run by
  // the time the call returns.
  framework::RunEvent exit_event(framework::RunEvent::Kind::Exit, 0);
  on_run_event(app.handle(), exit_event);
  // A first-launch event timer of an earlier start may fire meanwhile.
  std::vector<std::string> cleanup = messages(capture.sink());
  std::erase(cleanup, std::string("Emitted first-launch-detected after delay"));
  // So may the tray's first refresh.
  std::erase_if(cleanup, [](const std::string& m) { return m.starts_with("Tray: "); });
  // An exact comparison, in which the doubled "Starting database cleanup..." is expected. The
  // checkpoint has to come before the pool is closed.
  EXPECT_EQ(cleanup,
            (std::vector<std::string>{"Application exiting, cleaning up resources...", "Starting database cleanup...",
                                      "Starting database cleanup...", "WAL checkpoint completed successfully",
                                      "Database connection pool closed", "Database cleanup completed successfully",
                                      "Cleaning up sidecar...", "Application cleanup complete"}));
  // Folded into the database: the log is empty, or gone with the last connection.
  const fs::path wal = data / database::kWalFileName;
  // The existence check comes first because file_size throws for a file that is not there.
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
}

TEST_F(ShellTest, ADatabaseThatCannotBeOpenedStopsTheSetup) {
  // The capture is not cleared between the files, so each start raises the number of ended tasks
  // to wait for by one.
  std::size_t started_tasks = 0;
  for (const auto& bad : testing::bad_database_files()) {
    SCOPED_TRACE(bad.name);
    root = fresh_dir("shell-bad");
    // Assigning to the member is enough, since the options point at it; the socket path is a value
    // of its own and is set again below.
    paths = platform::FixedPaths::under(root);
    // A socket of its own: the last app's delayed tray refresh may still hold
    // it for a moment after the app is gone.
    options.instance_socket = root / "instance.sock";
    bad.make(*paths.app_data);
    framework::App app = build();
    auto started = setup_app(app.handle(), options);
    // Awaited before the result is checked: the notification task is started even when setup fails
    // on the database.
    ASSERT_TRUE(wait_for_notification_system(capture.sink(), ++started_tasks));
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().starts_with("Failed to initialize database: \"Failed to initialize database manager: "))
        << started.error();
    EXPECT_EQ(app.handle().try_state<database::AppState>(), nullptr);
  }
}

// Exit work that cannot run (here: no thread to run it on) may leave a
// recording unsaved, so the log says it failed and why, never "complete".
TEST_F(ShellTest, ExitWorkThatCannotRunIsLoggedAsAFailure) {
  // Built before the runtime is filled, so that only the exit work meets the lack of threads.
  framework::App app = build();
  framework::RunEvent exit_event(framework::RunEvent::Kind::Exit, 0);
  {
    quorvel::testing::FullRuntime full;
    capture->clear();
    on_run_event(app.handle(), exit_event);
  }
  const auto records = capture->records();
  // Calling front() or back() on an empty list is undefined, so the test stops here if nothing was
  // logged.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().message, "Application exiting, cleaning up resources...");
  EXPECT_TRUE(
      records.back().message.starts_with("Application cleanup failed: cannot start a worker thread: the limit of"))
      << capture->text();
  EXPECT_EQ(records.back().level, log::Level::Error);
  EXPECT_FALSE(capture->contains("Application cleanup complete")) << capture->text();
}

TEST_F(ShellTest, OtherRunEventsAreIgnored) {
  framework::App app = build();
  capture->clear();
  framework::RunEvent requested(framework::RunEvent::Kind::ExitRequested, 0);
  on_run_event(app.handle(), requested);
  // A request to exit is neither held back nor logged; the cleanup belongs to the Exit event
  // alone.
  EXPECT_FALSE(requested.exit_prevented());
  EXPECT_TRUE(capture->records().empty());
}

TEST_F(ShellTest, CloseRequestHidesOnlyTheMainWindow) {
  // The label must match in full and in case: "Main" and "main2" are closed like any other window,
  // with nothing hidden or logged.
  for (const char* label : {"main", "Main", "main2", "settings"}) {
    framework::Window window({}, framework::WindowConfig{label, "Quorvel", 1100, 700, true});
    framework::WindowEvent close(framework::WindowEvent::Kind::CloseRequested);
    capture->clear();
    on_main_window_event(window, close);
    bool is_main = std::string(label) == "main";
    EXPECT_EQ(close.close_prevented(), is_main) << label;
    EXPECT_EQ(window.is_visible(), !is_main) << label;
    EXPECT_EQ(capture->contains("Main window hidden to tray on close request"), is_main) << label;
  }
  framework::Window main({}, framework::WindowConfig{"main", "Quorvel", 1100, 700, true});
  // Even for the main window only a close request hides it; other window events leave it visible.
  framework::WindowEvent destroyed(framework::WindowEvent::Kind::Destroyed);
  on_main_window_event(main, destroyed);
  EXPECT_TRUE(main.is_visible());
  // A hide that fails leaves the close prevented and says why.
  main.mark_destroyed();
  framework::WindowEvent close(framework::WindowEvent::Kind::CloseRequested);
  on_main_window_event(main, close);
  EXPECT_TRUE(close.close_prevented());
  EXPECT_TRUE(logged(capture, "Failed to hide main window on close request: window 'main' has been destroyed"));
}

TEST_F(ShellTest, SecondLaunchShowsTheWindowAndLogsItsArguments) {
  framework::App app = build();
  auto window = app.handle().get_window("main");
  // Minimized and hidden at once, so the second launch has to undo both before the window can be
  // seen and focused.
  ASSERT_TRUE(window->minimize().has_value());
  ASSERT_TRUE(window->hide().has_value());
  // The last argument is a, one backslash, b. The log quotes it with the backslash doubled, as the
  // raw string in the expectation shows.
  on_second_instance(app.handle(), {"quorvel", "--open", "a\\b"}, "/home/u");
  EXPECT_TRUE(window->is_visible());
  EXPECT_FALSE(window->is_minimized());
  EXPECT_TRUE(window->is_focused());
  EXPECT_EQ(window->evaluated_scripts(), std::vector<std::string>{"window.focus()"});
  EXPECT_TRUE(logged(capture,
      R"(Second app instance requested with args: ["quorvel", "--open", "a\\b"], cwd: "/home/u")"));
  // Already visible: it is focused again all the same.
  on_second_instance(app.handle(), {}, "/");
  // The count grows from one to two, which shows that the focus script ran again although the
  // window was already in front.
  EXPECT_EQ(window->evaluated_scripts().size(), 2u);
}

TEST(ContextThread, BuildsOnAThreadOfItsOwnWithAnEightMebibyteStack) {
  // These starting values are the failing ones, so a builder that is never called cannot pass the
  // checks below.
  std::size_t stack = 0;
  bool on_caller = true;
  const pthread_t caller = pthread_self();
  auto context = build_context_on_own_thread([&]() -> Result<config::AppContext> {
    pthread_attr_t attr;
    // Fills `attr` with the attributes of the running thread, here the one the builder runs on. It
    // is a non-portable pthread call, and the attributes must be destroyed after use.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    on_caller = pthread_equal(pthread_self(), caller);
    return config::build_app_context();
  });
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->identifier, "ai.vindrel.quorvel");
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_FALSE(on_caller);
  // The builder's own error comes back to the caller with its text unchanged.
  auto failed = build_context_on_own_thread([]() -> Result<config::AppContext> { return Err("broken literal"); });
  EXPECT_EQ(failed.error(), "broken literal");
  // An exception that left the thread's function would end the whole process through
  // std::terminate, so it has to be caught there and returned as an error carrying its message.
  auto thrown =
      build_context_on_own_thread([]() -> Result<config::AppContext> { throw std::runtime_error("no literal"); });
  EXPECT_EQ(thrown.error(), "no literal");
}

}  // namespace
}  // namespace quorvel::shell
