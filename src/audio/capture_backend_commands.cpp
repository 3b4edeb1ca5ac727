/*
 * Answers the backend commands from default_audio_backend_info, so the one id that is listed is
 * also the one that set_audio_backend accepts. The folder commands read the recording preferences
 * on each call, make sure the folder exists and pass it to the platform's opener.
 */
#include "audio/capture_backend_commands.h"

#include <system_error>

#include "audio/capture/backend_config.h"
#include "base/log.h"
#include "config/recording_preferences.h"

namespace quorvel::audio {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kCaptureBackendCommandsTarget = "app_lib::audio::recording_preferences";
}  // namespace

Status set_audio_backend(std::string backend) {
  // An exact comparison: an id that differs only in case is refused.
  if (backend == default_audio_backend_info().id) {
    // The only backend there is: the stored value cannot change.
    set_current_capture_backend(CaptureBackend::ScreenCaptureKit);
    return Ok();
  }
  return Errf("Backend {} not available on this platform", backend);
}

std::string get_current_audio_backend() { return default_audio_backend_info().id; }

std::vector<std::string> get_available_audio_backends() { return {default_audio_backend_info().id}; }

std::vector<AudioBackendInfo> get_audio_backend_info() { return {default_audio_backend_info()}; }

void select_recording_folder(framework::AppHandle) {
  log::warn(kCaptureBackendCommandsTarget, "Folder selection not yet implemented - using dialog plugin");
}

Status open_recordings_folder(framework::AppHandle app) {
  return open_recordings_folder_with(app, platform::system_paths(), platform::system_opener());
}

// Does the work for open_recordings_folder, with the paths and the opener given by the caller.
// Each failure returns before the opener is reached.
Status open_recordings_folder_with(const framework::AppHandle& app, const platform::Paths& paths,
                                   platform::Opener& opener) {
  const fs::path folder = config::load_recording_preferences(app, paths).save_folder;
  if (auto ensured = config::ensure_recordings_folder(folder); !ensured) {
    return Errf("Failed to create directory: {}", ensured.error());
  }
  const std::string text = platform::path_text_lossy(folder);
  std::error_code ec;
  // With `ec` the test does not throw: an entry that cannot be examined counts as no folder and is
  // refused. A symbolic link to a folder passes, as is_directory follows links.
  if (!fs::is_directory(folder, ec)) return Errf("Failed to open folder: {} is not a folder", text);
  // The path itself, not its lossy text: that could name another entry.
  if (auto opened = opener.open_path(folder); !opened) return Errf("Failed to open folder: {}", opened.error());
  log::info(kCaptureBackendCommandsTarget, "Opened recordings folder: {}", text);
  return Ok();
}

std::string get_default_recordings_folder_path() {
  return platform::path_text_lossy(config::default_recordings_folder());
}

}  // namespace quorvel::audio
