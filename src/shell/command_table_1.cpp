// Rows of the command table (see command_table.cpp), from "get_audio_devices"
// to "cancel_import_command".
#include <array>

#include "shell/command_table_rows.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// Arg entries pair with the body's parameters by position, so the compiler cannot catch two
// swapped keys of the same type: with micDeviceName and systemDeviceName exchanged in
// start_recording_with_devices, the microphone's name would arrive as the system device. The keys
// are what callers send, so renaming one breaks them even when the body stays the same.
// stop_recording takes one record under the key args, so its request is {"args": {...}}, not the
// record's fields at top level. Sync bodies run on the event loop's thread and must not block.
constexpr std::array kRows = {
    command<"get_audio_devices", Task, &get_audio_devices>(),
    // A task rather than on the main thread: an unreachable service must not
    // freeze the window and the tray for the whole request.
    command<"get_openrouter_models", Task, &get_openrouter_models>(),
    command<"get_transcription_status", Sync, &get_transcription_status>(),
    command<"hide_console", Sync, &hide_console_cmd>(),
    command<"is_audio_level_monitoring", Task, &is_audio_level_monitoring>(),
    // A task rather than on the main thread: a large file must not freeze
    // the window and the tray while it is read.
    command<"read_audio_file", Task, &read_audio_file_reply, Arg<string, "filePath">>(),
    command<"save_transcript", Task, &save_transcript, Arg<string, "filePath">, Arg<string, "content">>(),
    command<"set_language_preference", Task, &set_language_preference, Arg<string, "language">>(),
    command<"show_console", Sync, &show_console_cmd>(),
    command<"start_audio_level_monitoring", Task, &start_audio_level_monitoring, AppCtx,
            Arg<vector<string>, "deviceNames">>(),
    command<"start_recording_with_devices", Task, &audio::start_recording_with_devices_command, AppCtx,
            Arg<OptString, "micDeviceName">, Arg<OptString, "systemDeviceName">>(),
    command<"start_recording_with_devices_and_meeting", Task, &audio::start_recording_with_devices_and_meeting,
            AppCtx, Arg<OptString, "micDeviceName">, Arg<OptString, "systemDeviceName">,
            Arg<OptString, "meetingName">>(),
    command<"stop_audio_level_monitoring", Task, &stop_audio_level_monitoring>(),
    command<"stop_recording", Task, &stop_recording, AppCtx, Arg<audio::RecordingArgs, "args">>(),
    command<"toggle_console", Sync, &toggle_console_cmd>(),
    command<"trigger_microphone_permission", Task, &trigger_microphone_permission>(),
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
    command<"api_adopt_interrupted_meeting", Task, &audio::api_adopt_interrupted_meeting, AppCtx, AppStateArg,
            Arg<string, "recoveryId">, Arg<string, "title">, Arg<string, "folderPath">,
            Arg<std::int64_t, "startedAtMs">>(),
    command<"api_recover_transcript", Task, &audio::api_recover_transcript, AppCtx, AppStateArg,
            Arg<string, "meetingId">, Arg<optional<bool>, "force">>(),
    command<"cancel_import_command", Task, &audio::cancel_import_command>(),
};

}  // namespace

// The span points into kRows and copies no entries. kRows has static storage, so the span stays
// valid for the whole run and a caller may keep it. The array's length is deduced from the rows,
// so adding one needs no count changed here. Because kRows is constexpr, its rows exist before any
// run-time initialisation, and a static built during start-up can already read them through this
// function.
std::span<const CommandEntry> command_rows_1() { return kRows; }

}  // namespace quorvel::shell
