// The tray icon "main-tray": its menu for each recording state, the handler
// of menu choices, the tasks behind the recording items, and the refresh
// that redraws the menu from the real recording state.
//
//   TRY(create_tray(app));   // once, in setup
//   update_tray_menu(app);   // after every start, stop, pause and resume
//
// The tray keeps no copy of the recording state: every refresh asks the
// recording control again, and the last menu installed wins.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"

namespace quorvel::shell {

enum class TrayRecordingState { Stopped, Starting, Recording, Pausing, Paused, Resuming, Stopping };

// The state's name, as the log lines show it.
std::string_view tray_state_name(TrayRecordingState state);

// What the tray asks of the recording. The real one is the recording's own
// operations; tests hand in a stand-in.
class TrayRecordingControl {
 public:
  virtual ~TrayRecordingControl() = default;
  virtual bool is_recording() const = 0;
  // False without an active recording.
  virtual bool is_recording_paused() const = 0;
  virtual Status stop_recording(const framework::AppHandle& app, std::string save_path) = 0;
  virtual Status pause_recording(const framework::AppHandle& app) = 0;
  virtual Status resume_recording(const framework::AppHandle& app) = 0;
};

// The recording's own operations.
std::shared_ptr<TrayRecordingControl> recording_tray_control();

// Registered as shared state to change the defaults (tests do).
struct TraySettings {
  // How long after a state change the menu is redrawn.
  std::chrono::milliseconds refresh_delay{100};
  // How long a start asked of the front end may show "Starting" before the
  // menu is redrawn from the real state anyway.
  std::chrono::milliseconds starting_fallback{std::chrono::seconds(10)};
  // Null: recording_tray_control().
  std::shared_ptr<TrayRecordingControl> control;
};

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kRecordingStopCompleteEvent = "recording-stop-complete";

Result<framework::Menu> build_tray_menu(const framework::AppHandle& app, TrayRecordingState state);
Status create_tray(const framework::AppHandle& app);
// The "in progress" menu shown while a tray action runs.
void set_tray_intermediate_state(const framework::AppHandle& app, TrayRecordingState state);
void handle_tray_menu_event(framework::AppHandle app, const framework::MenuEvent& event);

// Redraws the menu after the refresh delay, on a task; returns at once.
void update_tray_menu(framework::AppHandle app);
// Redraws the menu now.
void update_tray_menu_async(const framework::AppHandle& app);

// The tasks behind the recording items; each ends with a redraw.
void stop_recording_from_tray(framework::AppHandle app);
void pause_recording_from_tray(framework::AppHandle app);
void resume_recording_from_tray(framework::AppHandle app);
void toggle_recording_from_tray(framework::AppHandle app);

}  // namespace quorvel::shell
