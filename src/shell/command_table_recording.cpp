// Rows of the command table (see command_table.cpp).
// The recording commands: start, stop, pause and resume, the state, meeting
// name, folder and transcript of the active recording, and the recording
// preferences and folder.
#include <array>

#include "audio/capture_backend_commands.h"
#include "audio/recording/recording_commands.h"
#include "audio/recording/recording_control.h"
#include "config/recording_preferences.h"
#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/recording_stop_command.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// run_command moves the decoded values into the body by position, so a row's parameters must keep
// the order of the body's signature. Swapping micDeviceName and systemDeviceName, both OptString,
// would still compile and hand each name to the other's parameter. A row with no parameters, such
// as is_recording, takes the wrapper branch that carries only the reply channel into the task and
// gives the call a null app handle; a body that comes to need the app must also get AppCtx in its
// row, ahead of its JSON arguments.
constexpr std::array kRows = {
    command<"start_recording", Task, &audio::start_recording, AppCtx, Arg<OptString, "micDeviceName">,
            Arg<OptString, "systemDeviceName">, Arg<OptString, "meetingName">>(),
    command<"start_recording_with_devices", Task, &audio::start_recording_with_devices_command, AppCtx,
            Arg<OptString, "micDeviceName">, Arg<OptString, "systemDeviceName">>(),
    command<"start_recording_with_devices_and_meeting", Task, &audio::start_recording_with_devices_and_meeting, AppCtx,
            Arg<OptString, "micDeviceName">, Arg<OptString, "systemDeviceName">, Arg<OptString, "meetingName">>(),
    command<"stop_recording", Task, &stop_recording, AppCtx, Arg<config::RecordingArgs, "args">>(),
    command<"pause_recording", Task, &audio::pause_recording, AppCtx>(),
    command<"resume_recording", Task, &audio::resume_recording, AppCtx>(),
    command<"is_recording", Task, &audio::is_recording>(),
    command<"is_recording_paused", Task, &audio::is_recording_paused>(),
    command<"get_recording_state", Task, &audio::get_recording_state>(),
    command<"get_recording_meeting_name", Task, &audio::get_recording_meeting_name>(),
    command<"get_meeting_folder_path", Task, &audio::get_meeting_folder_path>(),
    command<"get_transcript_history", Task, &audio::get_transcript_history>(),
    command<"get_recording_preferences", Task, &config::get_recording_preferences, AppCtx>(),
    command<"set_recording_preferences", Task, &config::set_recording_preferences, AppCtx,
            Arg<config::RecordingPreferences, "preferences">>(),
    command<"get_default_recordings_folder_path", Task, &audio::get_default_recordings_folder_path>(),
    command<"open_recordings_folder", Task, &audio::open_recordings_folder, AppCtx>(),
    command<"select_recording_folder", Task, &audio::select_recording_folder, AppCtx>(),
};

}  // namespace

// The span points into kRows, which has static storage, so the span and the addresses of its
// entries stay valid for the whole run. The array sits in an unnamed namespace, so other slices
// can use the same name without clashing.
std::span<const CommandEntry> recording_command_rows() { return kRows; }

}  // namespace quorvel::shell
