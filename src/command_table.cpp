// Every IPC command the back end answers, one row each, in the order of the
// front end's command list: name, run mode, body, then its parameters in the
// order the body takes them. Framework-supplied parameters (AppCtx, StateOf)
// are decoded first, in parameter order, then the JSON arguments in row
// order; the first failure is the answer. A command joins this table with
// the change that builds its body.
#include <array>

#include "audio/system_audio_commands.h"
#include "console_commands.h"
#include "database/commands.h"
#include "dispatcher.h"
#include "lib.h"

namespace quorvel::shell {
namespace {

using std::string;
constexpr RunMode Sync = RunMode::Sync;
constexpr RunMode Task = RunMode::Task;

Result<string> show_console_cmd() { return show_console(); }
Result<string> hide_console_cmd() { return hide_console(); }
Result<string> toggle_console_cmd() { return toggle_console(); }

// The detector commands reach the slot's lock and detector.
using DetectorSlot = std::shared_ptr<SystemAudioDetectorSlot>;
Status start_system_audio_monitoring_cmd(framework::AppHandle app, DetectorSlot slot) {
  return audio::start_system_audio_monitoring(std::move(app), slot->inner->mutex, slot->inner->value);
}
Status stop_system_audio_monitoring_cmd(DetectorSlot slot) {
  return audio::stop_system_audio_monitoring(slot->inner->mutex, slot->inner->value);
}
bool get_system_audio_monitoring_status_cmd(DetectorSlot slot) {
  return audio::get_system_audio_monitoring_status(slot->inner->mutex, slot->inner->value);
}

constexpr std::array kCommands = {
    command<"get_transcription_status", Sync, &get_transcription_status>(),
    command<"hide_console", Sync, &hide_console_cmd>(),
    // A task rather than on the main thread: a large file must not freeze
    // the window and the tray while it is read.
    command<"read_audio_file", Task, &read_audio_file, Arg<string, "filePath">>(),
    command<"show_console", Sync, &show_console_cmd>(),
    command<"toggle_console", Sync, &toggle_console_cmd>(),
    command<"check_default_legacy_database", Task, &database::check_default_legacy_database, AppCtx>(),
    command<"check_first_launch", Task, &database::check_first_launch, AppCtx>(),
    command<"check_homebrew_database", Task, &database::check_homebrew_database, Arg<string, "path">>(),
    command<"detect_legacy_database", Task, &database::detect_legacy_database, Arg<string, "selectedPath">>(),
    command<"get_database_directory", Task, &database::get_database_directory, AppCtx>(),
    command<"import_and_initialize_database", Task, &database::import_and_initialize_database, AppCtx,
            Arg<string, "legacyDbPath">>(),
    command<"initialize_fresh_database", Task, &database::initialize_fresh_database, AppCtx>(),
    command<"open_audio_privacy_settings", Task, &database::open_audio_privacy_settings>(),
    command<"open_database_folder", Task, &database::open_database_folder, AppCtx>(),
    command<"select_legacy_database_path", Task, &database::select_legacy_database_path, AppCtx>(),
    command<"check_system_audio_permissions_command", Task, &audio::check_system_audio_permissions_command>(),
    command<"get_system_audio_monitoring_status", Task, &get_system_audio_monitoring_status_cmd,
            StateOf<SystemAudioDetectorSlot, "detectorState">>(),
    command<"list_system_audio_devices_command", Task, &audio::list_system_audio_devices_command>(),
    command<"start_system_audio_capture_command", Task, &audio::start_system_audio_capture_command>(),
    command<"start_system_audio_monitoring", Task, &start_system_audio_monitoring_cmd, AppCtx,
            StateOf<SystemAudioDetectorSlot, "detectorState">>(),
    command<"stop_system_audio_monitoring", Task, &stop_system_audio_monitoring_cmd,
            StateOf<SystemAudioDetectorSlot, "detectorState">>(),
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace quorvel::shell
