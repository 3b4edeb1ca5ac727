/*
 * Draws the tray icon's menu from the recording state and turns clicks on it into actions. A click
 * on stop, pause or resume first installs a menu for the transition; a spawned task then asks the
 * recording control to act and redraws from what the control reports. Starting goes through the
 * page in the main window instead. No recording state is kept here between calls: each redraw asks
 * the control again, and a transition menu lasts only until the next redraw.
 */
#include "shell/tray.h"


#include <filesystem>
#include <optional>
#include <vector>

#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_stop.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/runtime.h"
#include "base/time.h"
#include "shell/lib.h"

namespace quorvel::shell {
namespace {

constexpr std::string_view kTrayTarget = "app_lib::tray";

// Copies the managed TraySettings, or takes the defaults when none are managed, and fills an empty
// control with the built-in one. Callers can therefore use `control` without a null check and keep
// the copy after letting go of the application.
TraySettings settings_of(const framework::AppHandle& app) {
  TraySettings settings;
  if (auto given = app.try_state<TraySettings>()) settings = *given;
  if (!settings.control) settings.control = recording_tray_control();
  return settings;
}

// Installs `menu` on the icon; false when there is no icon.
bool install_menu(const framework::AppHandle& app, framework::Menu menu, std::string_view result_line) {
  auto tray = app.tray_by_id(kTrayId);
  if (!tray) {
    log::warn(kTrayTarget, "Tray: Could not find tray with id 'main-tray'");
    return false;
  }
  auto installed = tray->set_menu(std::move(menu));
  // The outcome goes into the log only: a menu the tray refuses still returns true, since false
  // stands for a missing icon.
  const std::string outcome = installed ? std::string("Ok(())") : quorvel::format("Err({})", installed.error());
  log::info(kTrayTarget, fmt::runtime(result_line), outcome);
  return true;
}

// The script failures are the page's business, not the tray's.
bool eval_in_main(const framework::AppHandle& app, const std::string& script) {
  auto window = app.get_window("main");
  return window && window->eval(script).has_value();
}

std::string local_timestamp() { return time::format_local(std::chrono::system_clock::now(), "%Y-%m-%dT%H-%M-%S"); }

// The stop shared by the stop item and a toggle; `lines` are its log texts.
struct StopLines {
  // These are runtime format strings, so the compiler does not check them: `stopped` gets no
  // argument, the other two get the error text for one {} each. The initialiser is positional, so
  // the field order matters.
  const char* stopped;
  const char* emit_failed;
  const char* failed;
};

void stop_with(const framework::AppHandle& app, const StopLines& lines) {
  const std::filesystem::path& data_dir = app.config().app_data_dir;
  if (data_dir.empty()) {
    log::error(kTrayTarget, "Failed to get app data dir: {}", "no application data folder is configured");
    // The click has already put up the "Stopping" menu, which has no stop item; without this
    // redraw the user could not try again from the tray.
    update_tray_menu_async(app);
    return;
  }
  const std::string save_path = (data_dir / ("recording-" + local_timestamp() + ".wav")).string();
  auto stopped = settings_of(app).control->stop_recording(app, save_path);
  if (stopped) {
    log::info(kTrayTarget, fmt::runtime(lines.stopped));
    if (auto sent = app.emit(kRecordingStopCompleteEvent, "true"); !sent)
      log::error(kTrayTarget, fmt::runtime(lines.emit_failed), sent.error());
  } else {
    log::error(kTrayTarget, fmt::runtime(lines.failed), stopped.error());
  }
  // Also after a success: a stop that found no recording asks for no
  // refresh, and the menu must not stay at "Stopping".
  update_tray_menu_async(app);
}

// The control used when the settings bring none. It holds no data and asks the audio functions on
// each call, so one shared instance is enough.
class RecordingControl final : public TrayRecordingControl {
 public:
  bool is_recording() const override { return audio::IS_RECORDING.load(); }
  bool is_recording_paused() const override { return audio::is_recording_paused(); }
  Status stop_recording(const framework::AppHandle& app, std::string save_path) override {
    return audio::stop_recording(app, save_path);
  }
  Status pause_recording(const framework::AppHandle& app) override { return audio::pause_recording(app); }
  Status resume_recording(const framework::AppHandle& app) override { return audio::resume_recording(app); }
};

}  // namespace

std::shared_ptr<TrayRecordingControl> recording_tray_control() {
  // Never destroyed: a delayed refresh may still read it while the process exits.
  static const NoDestructor<std::shared_ptr<TrayRecordingControl>> control(std::make_shared<RecordingControl>());
  return *control;
}

std::string_view tray_state_name(TrayRecordingState state) {
  switch (state) {
    case TrayRecordingState::Stopped: return "Stopped";
    case TrayRecordingState::Starting: return "Starting";
    case TrayRecordingState::Recording: return "Recording";
    case TrayRecordingState::Pausing: return "Pausing";
    case TrayRecordingState::Paused: return "Paused";
    case TrayRecordingState::Resuming: return "Resuming";
    case TrayRecordingState::Stopping: return "Stopping";
  }
  return "Stopped";
}

// A menu is a part chosen by the state followed by six fixed entries: Paused gives resume and
// stop, so eight in all, and Stopped gives one, so seven. Stop is on offer from Recording through
// Resuming, but not while Starting or Stopping. The ids must match those compared in
// handle_tray_menu_event, which ignores an id it does not know.
Result<framework::Menu> build_tray_menu([[maybe_unused]] const framework::AppHandle& app, TrayRecordingState state) {
  using framework::menu_item;
  using framework::menu_item_generated;
  using framework::MenuSeparator;
  using S = TrayRecordingState;
  const auto stop = [] { return menu_item("stop_recording", "\u23F9 Stop Recording"); };
  std::vector<framework::MenuEntry> entries;
  switch (state) {
    case S::Stopped: entries = {menu_item("toggle_recording", "Start Recording")}; break;
    case S::Starting: entries = {menu_item_generated("\U0001F504 Starting Recording...", false)}; break;
    case S::Recording: entries = {menu_item("pause_recording", "\u23F8 Pause Recording"), stop()}; break;
    case S::Pausing: entries = {menu_item_generated("\u23F8 Pausing...", false), stop()}; break;
    case S::Paused: entries = {menu_item("resume_recording", "\u25B6 Resume Recording"), stop()}; break;
    case S::Resuming: entries = {menu_item_generated("\u25B6 Resuming...", false), stop()}; break;
    case S::Stopping: entries = {menu_item_generated("\u23F9 Stopping...", false)}; break;
  }
  entries.insert(entries.end(), {MenuSeparator{}, menu_item("open_window", "Open Main Window"),
                                 menu_item("settings", "Settings"), menu_item("check_updates", "Check for Updates"),
                                 MenuSeparator{}, menu_item("quit", "Quit")});
  return framework::Menu::with_items(std::move(entries));
}

// The icon starts with the Stopped menu, and the delayed refresh at the end replaces it with the
// real state. An error from the menu or the icon returns before any refresh is scheduled;
// setup_app logs it and goes on without a tray.
Status create_tray(const framework::AppHandle& app) {
  auto menu = TRY(build_tray_menu(app, TrayRecordingState::Stopped));
  framework::TrayConfig config;
  config.id = kTrayId;
  config.tooltip = "Quorvel";
  config.icon = app.config().default_window_icon;
  config.menu = std::move(menu);
  config.on_menu_event = [](framework::AppHandle handle, const framework::MenuEvent& event) {
    handle_tray_menu_event(std::move(handle), event);
  };
  TRY(app.create_tray(std::move(config)));
  update_tray_menu(app);
  return Ok();
}

// Shows the state the caller names without asking the control. Nothing here takes it back, so a
// caller must see to a later update_tray_menu_async, or the menu stays in transition.
void set_tray_intermediate_state(const framework::AppHandle& app, TrayRecordingState state) {
  log::info(kTrayTarget, "Tray: Setting intermediate state: {}", tray_state_name(state));
  auto menu = build_tray_menu(app, state);
  if (!menu) {
    log::error(kTrayTarget, "Tray: Failed to build menu for intermediate state");
    return;
  }
  install_menu(app, std::move(*menu), "Tray: Intermediate state menu update result: {}");
}

void handle_tray_menu_event(framework::AppHandle app, const framework::MenuEvent& event) {
  using S = TrayRecordingState;
  const std::string& id = event.id;
  if (id == "quit") {
    app.exit(0);
  } else if (id == "open_window") {
    show_main_window(app);
  } else if (id == "settings") {
    show_main_window(app);
    eval_in_main(app, "window.location.assign('/settings')");
  } else if (id == "check_updates") {
    show_main_window(app);
    eval_in_main(app, "window.dispatchEvent(new CustomEvent('check-updates-from-tray'))");
  } else if (id == "stop_recording") {
    // The transition menu goes up before the task is spawned. The other way round, a quick task
    // could redraw the real state first and "Stopping" would then cover it.
    set_tray_intermediate_state(app, S::Stopping);
    show_main_window(app);
    runtime::spawn([app] { stop_recording_from_tray(app); });
  } else if (id == "pause_recording") {
    set_tray_intermediate_state(app, S::Pausing);
    runtime::spawn([app] { pause_recording_from_tray(app); });
  } else if (id == "resume_recording") {
    set_tray_intermediate_state(app, S::Resuming);
    runtime::spawn([app] { resume_recording_from_tray(app); });
  } else if (id == "toggle_recording") {
    show_main_window(app);
    runtime::spawn([app] { toggle_recording_from_tray(app); });
  }
}

void update_tray_menu(framework::AppHandle app) {
  // Read now, while the handle is at hand. The recording state is read only after the wait, so
  // changes made during the delay show up in the menu.
  const auto delay = settings_of(app).refresh_delay;
  // The wait holds no handle: an application closed meanwhile has no menu.
  runtime::spawn([weak = app.downgrade(), delay] {
    runtime::sleep_for(delay);
    if (auto alive = weak.lock()) update_tray_menu_async(*alive);
  });
}

// Despite its name it does its work before returning, on the calling thread. It yields only
// Stopped, Recording or Paused, which is how a transition menu gets replaced. If the menu cannot
// be built, the one on the icon stays.
void update_tray_menu_async(const framework::AppHandle& app) {
  log::info(kTrayTarget, "Tray: update_tray_menu_async called");
  auto control = settings_of(app).control;
  const bool recording = control->is_recording();
  log::info(kTrayTarget, "Tray: get_current_recording_state - is_recording: {}", recording);
  TrayRecordingState state = TrayRecordingState::Stopped;
  if (!recording) {
    log::info(kTrayTarget, "Tray: Recording state is Stopped");
  } else {
    const bool paused = control->is_recording_paused();
    log::info(kTrayTarget, "Tray: is_paused: {}", paused);
    if (paused) {
      log::info(kTrayTarget, "Tray: Recording state is Paused");
      state = TrayRecordingState::Paused;
    } else {
      log::info(kTrayTarget, "Tray: Recording state is Recording");
      state = TrayRecordingState::Recording;
    }
  }
  log::info(kTrayTarget, "Tray: Current recording state: {}", tray_state_name(state));
  log::info(kTrayTarget, "Tray: can_record: {}", true);
  auto menu = build_tray_menu(app, state);
  if (!menu) {
    log::error(kTrayTarget, "Tray: Failed to build menu");
    return;
  }
  install_menu(app, std::move(*menu), "Tray: Menu update result: {}");
}

void stop_recording_from_tray(framework::AppHandle app) {
  log::info(kTrayTarget, "Tray: Stopping recording...");
  stop_with(app, {"Tray: Recording stopped successfully", "Tray: Failed to emit recording-stop-complete event: {}",
                  "Tray: Failed to stop recording: {}"});
}

void pause_recording_from_tray(framework::AppHandle app) {
  if (auto paused = settings_of(app).control->pause_recording(app); paused) {
    log::info(kTrayTarget, "Recording paused from tray");
  } else {
    log::error(kTrayTarget, "Failed to pause recording from tray: {}", paused.error());
  }
  // Needed after a failure too: if the control still reports a recording that is not paused,
  // "Pausing..." gives way to the pause item again.
  update_tray_menu_async(app);
}

void resume_recording_from_tray(framework::AppHandle app) {
  if (auto resumed = settings_of(app).control->resume_recording(app); resumed) {
    log::info(kTrayTarget, "Recording resumed from tray");
  } else {
    log::error(kTrayTarget, "Failed to resume recording from tray: {}", resumed.error());
  }
  update_tray_menu_async(app);
}

// Asks the page in the main window to start recording: it shows the Starting menu, leaves a flag
// in the session storage and loads "/". The settings are a copy, so the length of the wait is
// still at hand once the handle is released.
void toggle_recording_from_tray(framework::AppHandle app_handle) {
  auto settings = settings_of(app_handle);
  const framework::WeakAppHandle weak = app_handle.downgrade();
  // The handle sits in an optional so that it can be dropped before the wait, with only the weak
  // one left. `app` refers into it and must not be used after the reset.
  std::optional<framework::AppHandle> held(std::move(app_handle));
  framework::AppHandle& app = *held;
  if (settings.control->is_recording()) {
    // A menu drawn before the recording began: show what runs, stop nothing.
    log::info(kTrayTarget, "Tray toggle: a recording is already running; redrawing the menu");
    update_tray_menu_async(app);
    return;
  }
  set_tray_intermediate_state(app, TrayRecordingState::Starting);
  log::info(kTrayTarget, "Emitting start recording event from tray");
  // The flag is stored before the page is loaded, so that the page at "/" can find it. Both calls
  // are made even when the first fails.
  const bool stored = eval_in_main(app, "sessionStorage.setItem('autoStartRecording', 'true')");
  const bool loaded = eval_in_main(app, "window.location.assign('/')");
  if (!stored || !loaded) {
    // The page will not start anything: show the real state now.
    update_tray_menu_async(app);
    return;
  }
  // The start redraws the menu itself; this covers a page that never starts.
  held.reset();
  runtime::sleep_for(settings.starting_fallback);
  if (auto alive = weak.lock()) update_tray_menu_async(*alive);
}

}  // namespace quorvel::shell
