// Rows of the command table (see command_table.cpp), from "cancel_retranscription_command"
// to "resume_recording".
#include <array>

#include "shell/command_table_rows.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// A wrong key shows up differently for required and optional arguments. Unlisted keys are ignored
// and a missing optional is accepted, so start_import_audio_command called with {"sourcePath":
// "a.wav", "title": "T", "lang": "en"} runs with no language and reports nothing about lang. A
// wrong key for a required argument leaves that argument missing, and the decoding failure is the
// answer. The folder keys differ between rows: the checkpoint commands read meetingFolder, while
// start_retranscription_command reads meetingFolderPath. Language, model and provider share one
// type, so their order here must match the body's.
constexpr std::array kRows = {
    command<"cancel_retranscription_command", Task, &audio::cancel_retranscription_command>(),
    command<"cleanup_checkpoints", Task, &audio::cleanup_checkpoints, AppCtx, Arg<string, "meetingFolder">>(),
    command<"has_audio_checkpoints", Task, &audio::has_audio_checkpoints, Arg<string, "meetingFolder">>(),
    command<"has_recoverable_audio", Task, &audio::has_recoverable_audio, Arg<string, "meetingFolder">>(),
    command<"is_import_in_progress_command", Task, &audio::is_import_in_progress_command>(),
    command<"is_retranscription_in_progress_command", Task, &audio::is_retranscription_in_progress_command>(),
    command<"recover_audio_from_checkpoints", Task, &audio::recover_audio_from_checkpoints, AppCtx,
            Arg<string, "meetingFolder">, Arg<std::uint32_t, "sampleRate">>(),
    command<"select_and_validate_audio_command", Task, &audio::select_and_validate_audio_command, AppCtx>(),
    command<"start_import_audio_command", Task, &audio::start_import_audio_command, AppCtx,
            Arg<string, "sourcePath">, Arg<string, "title">, Arg<std::optional<string>, "language">,
            Arg<std::optional<string>, "model">, Arg<std::optional<string>, "provider">>(),
    command<"start_retranscription_command", Task, &audio::start_retranscription_command, AppCtx,
            Arg<string, "meetingId">, Arg<string, "meetingFolderPath">, Arg<std::optional<string>, "language">,
            Arg<std::optional<string>, "model">, Arg<std::optional<string>, "provider">>(),
    command<"validate_audio_file_command", Task, &audio::validate_audio_file_command, Arg<string, "path">>(),
    command<"attempt_device_reconnect", Task, &audio::attempt_device_reconnect, Arg<string, "deviceName">,
            Arg<string, "deviceType">>(),
    command<"get_active_audio_output", Task, &audio::get_active_audio_output>(),
    command<"get_audio_backend_info", Task, &audio::get_audio_backend_info>(),
    command<"get_available_audio_backends", Task, &audio::get_available_audio_backends>(),
    command<"get_current_audio_backend", Task, &audio::get_current_audio_backend>(),
    command<"get_default_recordings_folder_path", Task, &audio::get_default_recordings_folder_path>(),
    command<"get_meeting_folder_path", Task, &audio::get_meeting_folder_path>(),
    command<"get_reconnection_status", Task, &audio::get_reconnection_status>(),
    command<"get_recording_meeting_name", Task, &audio::get_recording_meeting_name>(),
    command<"get_recording_preferences", Task, &audio::get_recording_preferences, AppCtx>(),
    command<"get_recording_state", Task, &audio::get_recording_state>(),
    command<"get_transcript_history", Task, &audio::get_transcript_history>(),
    command<"is_recording", Task, &audio::is_recording>(),
    command<"is_recording_paused", Task, &audio::is_recording_paused>(),
    command<"open_recordings_folder", Task, &audio::open_recordings_folder, AppCtx>(),
    command<"pause_recording", Task, &audio::pause_recording, AppCtx>(),
    command<"poll_audio_device_events", Task, &audio::poll_audio_device_events>(),
    command<"resume_recording", Task, &audio::resume_recording, AppCtx>(),
};

}  // namespace

// kRows sits in an unnamed namespace, so the other row files can each have an array of the same
// name, and this function is how code outside the file reaches this one. The array's element type
// is deduced from its rows, which works only while command gives the same type for every row,
// whatever parameters the body takes. That common type is also what lets rows with different
// signatures share one span.
std::span<const CommandEntry> command_rows_2() { return kRows; }

}  // namespace quorvel::shell
