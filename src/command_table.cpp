// Every IPC command the back end answers, one row each, in the order of the
// front end's command list: name, run mode, body, then its parameters in the
// order the body takes them. Framework-supplied parameters (AppCtx, StateOf)
// are decoded first, in parameter order, then the JSON arguments in row
// order; the first failure is the answer. A command joins this table with
// the change that builds its body.
#include <array>

#include "console_commands.h"
#include "database/commands.h"
#include "dispatcher.h"

namespace quorvel::shell {
namespace {

using std::string;
constexpr RunMode Sync = RunMode::Sync;
constexpr RunMode Task = RunMode::Task;

Result<string> show_console_cmd() { return show_console(); }
Result<string> hide_console_cmd() { return hide_console(); }
Result<string> toggle_console_cmd() { return toggle_console(); }

constexpr std::array kCommands = {
    command<"get_transcription_status", Sync, &get_transcription_status>(),
    command<"hide_console", Sync, &hide_console_cmd>(),
    // A task rather than on the main thread: a large file must not freeze
    // the window and the tray while it is read.
    command<"read_audio_file", Task, &read_audio_file_reply, Arg<string, "filePath">>(),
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
};

}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace quorvel::shell
