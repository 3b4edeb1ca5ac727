/*
 * Writes a transcript to a chosen path, turning each failed step into an error text, and passes
 * device, permission and level requests on to the audio code. No state is kept here: whether
 * monitoring runs is read from an atomic flag on the audio side.
 */
#include "shell/device_commands.h"

#include <filesystem>
#include <system_error>

#include "audio/devices/discovery.h"
#include "audio/permissions.h"
#include "audio/simple_level_monitor.h"
#include "base/debug_quote.h"
#include "base/log.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/paths.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;
constexpr std::string_view kDeviceCommandsTarget = "app_lib";

}  // namespace

Status save_transcript(std::string file_path, std::string content) {
  log::info(kDeviceCommandsTarget, "Saving transcript to: {}", file_path);
  // Checked before any file system call, so a refused path leaves no new folders behind.
  if (auto checked = platform::check_path_argument(file_path); !checked) {
    return Errf("Failed to write transcript: {}", checked.error());
  }
  const fs::path path(file_path);
  const fs::path parent = path.parent_path();
  std::error_code ec;
  // A bare name such as notes.txt has an empty parent and needs no folder. If exists itself fails
  // it answers false, and create_directories then sets ec afresh, so the error reported is from
  // the creation.
  if (!parent.empty() && !fs::exists(parent, ec)) {
    fs::create_directories(parent, ec);
    if (ec) return Errf("Failed to create directory: {}", platform::os_error_text(ec));
  }
  if (auto written = platform::write_chosen_file(path, content); !written) {
    return Errf("Failed to write transcript: {}", written.error());
  }
  log::info(kDeviceCommandsTarget, "Transcript saved successfully");
  return Ok();
}

std::vector<audio::AudioDeviceInfo> get_audio_devices() { return audio::list_audio_devices(); }

bool trigger_microphone_permission() { return audio::trigger_audio_permission(); }

void start_audio_level_monitoring(framework::AppHandle app, std::vector<std::string> device_names) {
  // Logged first because the next line moves device_names away.
  log::info(kDeviceCommandsTarget, "Starting audio level monitoring for devices: {}", debug_list(device_names));
  audio::start_level_monitoring(std::move(app), std::move(device_names));
}

void stop_audio_level_monitoring() {
  log::info(kDeviceCommandsTarget, "Stopping audio level monitoring");
  audio::stop_level_monitoring();
}

bool is_audio_level_monitoring() { return audio::LEVEL_MONITORING_ACTIVE.load(); }

void set_language_preference(std::string language) {
  log::info(kDeviceCommandsTarget, "Setting language preference to: {}", language);
}

}  // namespace quorvel::shell
