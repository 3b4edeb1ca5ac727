/*
 * Stops the active recording on behalf of the front end and brings the rest of the program in line
 * with the result. The call keeps a fixed order: the stop itself, a tray refresh, the save folder,
 * then the notification. Only a failed stop makes it report an error; the later steps log their
 * failures and the answer stays a success.
 */
#include "shell/recording_stop_command.h"

#include <filesystem>
#include <system_error>

#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_stop.h"
#include "base/debug_quote.h"
#include "base/log.h"
#include "shell/lib.h"
#include "notifications/commands.h"
#include "shell/tray.h"

namespace quorvel::shell {
namespace {
constexpr std::string_view kRecordingStopCommandTarget = "app_lib";
}  // namespace

Status stop_recording(framework::AppHandle app, config::RecordingArgs args) {
  log::info(kRecordingStopCommandTarget, "Attempting to stop recording...");
  if (!audio::IS_RECORDING.load()) {
    log::info(kRecordingStopCommandTarget, "Recording is already stopped");
    return Ok();
  }
  if (auto stopped = audio::stop_recording(app, args.save_path); !stopped) {
    log::error(kRecordingStopCommandTarget, "Failed to stop audio recording: {}", stopped.error());
    update_tray_menu(app);
    return Errf("Failed to stop recording: {}", stopped.error());
  }
  update_tray_menu(app);
  const std::filesystem::path parent = std::filesystem::path(args.save_path).parent_path();
  std::error_code ec;
  // A bare file name such as "a.wav" has an empty parent and needs no folder, while "/x/y/a.wav"
  // gives "/x/y". A failing existence check reads as absent, so the creation is tried then too.
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    log::info(kRecordingStopCommandTarget, "Creating directory: {}", debug_quote(parent.native()));
    if (std::filesystem::create_directories(parent, ec); ec) {
      // The recording is stopped and saved; the path serves nothing else.
      log::warn(kRecordingStopCommandTarget, "Failed to create save directory: {}", ec.message());
    }
  }
  if (auto slot = app.try_state<NotificationManagerSlot>()) {
    auto shown = notifications::show_recording_stopped_notification(app, {slot->inner->mutex, slot->inner->value});
    if (shown) {
      log::info(kRecordingStopCommandTarget, "Successfully showed recording stopped notification");
    } else {
      log::error(kRecordingStopCommandTarget, "Failed to show recording stopped notification: {}", shown.error());
    }
  }
  return Ok();
}

}  // namespace quorvel::shell
