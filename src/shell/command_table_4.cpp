// Rows of the command table (see command_table.cpp), from "api_clear_polished"
// to "export_save_file".
#include <array>

#include "shell/command_table_rows.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// StateOf entries are supplied by the framework, so detectorState and state are not keys a caller
// sends. The start, stop and status rows of system audio monitoring must name the same slot, or
// stopping would act on a different one from the one started. transcripts is taken as raw JSON
// values, the form parse_transcript_segments decodes, so a malformed segment passes the row. names
// is likewise any JSON value, its shape unchecked here. limit and offset are both int64_t, so
// their order matters: {"limit": 50, "offset": 100} must reach the body as 50, then 100.
constexpr std::array kRows = {
    command<"api_clear_polished", Task, &summary::api_clear_polished, AppCtx, AppStateArg, Arg<string, "meetingId">>(),
    command<"api_dismiss_inferred", Task, &summary::api_dismiss_inferred, AppStateArg, Arg<string, "meetingId">,
            Arg<string, "target">>(),
    command<"api_get_inferred_context", Task, &summary::api_get_inferred_context, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_infer_meeting_context", Task, &summary::api_infer_meeting_context, AppCtx, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_mark_inferred_applied", Task, &summary::api_mark_inferred_applied, AppStateArg,
            Arg<string, "meetingId">, Arg<string, "target">>(),
    command<"api_polish_transcript", Task, &summary::api_polish_transcript, AppCtx, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"check_screen_recording_permission_command", Task, &audio::check_screen_recording_permission_command>(),
    command<"check_system_audio_permissions_command", Task, &audio::check_system_audio_permissions_command>(),
    command<"get_system_audio_monitoring_status", Task, &get_system_audio_monitoring_status_cmd,
            StateOf<SystemAudioDetectorSlot, "detectorState">>(),
    command<"list_system_audio_devices_command", Task, &audio::list_system_audio_devices_command>(),
    command<"request_screen_recording_permission_command", Task,
            &audio::request_screen_recording_permission_command>(),
    command<"start_system_audio_capture_command", Task, &audio::start_system_audio_capture_command>(),
    command<"start_system_audio_monitoring", Task, &start_system_audio_monitoring_cmd, AppCtx,
            StateOf<SystemAudioDetectorSlot, "detectorState">>(),
    command<"stop_system_audio_monitoring", Task, &stop_system_audio_monitoring_cmd,
            StateOf<SystemAudioDetectorSlot, "detectorState">>(),
    command<"trigger_system_audio_permission_command", Task, &audio::trigger_system_audio_permission_command>(),
    command<"api_delete_meeting", Task, &api::api_delete_meeting, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingId">, Arg<optional<string>, "authToken">>(),
    command<"api_get_meeting", Task, &api::api_get_meeting, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingId">, Arg<optional<string>, "authToken">>(),
    command<"api_get_meeting_metadata", Task, &api::api_get_meeting_metadata, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">>(),
    command<"api_get_meeting_transcripts", Task, &api::api_get_meeting_transcripts, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<int64_t, "limit">,
            Arg<int64_t, "offset">>(),
    command<"api_get_meetings", Task, &api::api_get_meetings, AppCtx, StateOf<database::AppState, "state">,
            Arg<optional<string>, "authToken">>(),
    command<"api_get_speaker_names", Task, &api::api_get_speaker_names, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingId">>(),
    command<"api_save_meeting_title", Task, &api::api_save_meeting_title, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<string, "title">,
            Arg<optional<string>, "authToken">>(),
    command<"api_save_speaker_names", Task, &api::api_save_speaker_names, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<json::Value, "names">>(),
    command<"api_save_transcript", Task, &api::api_save_transcript, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingTitle">, Arg<vector<json::Value>, "transcripts">, Arg<optional<string>, "folderPath">,
            Arg<optional<string>, "meetingId">, Arg<optional<string>, "authToken">>(),
    command<"api_search_transcripts", Task, &api::api_search_transcripts, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "query">, Arg<optional<string>, "authToken">>(),
    command<"api_set_meeting_consent", Task, &api::api_set_meeting_consent, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<bool, "acknowledged">>(),
    command<"open_external_url", Task, &api::open_external_url, Arg<string, "url">>(),
    command<"open_meeting_folder", Task, &api::open_meeting_folder, AppCtx, AppStateArg, Arg<string, "meetingId">>(),
    command<"export_save_file", Task, &exports::export_save_file, AppCtx, Arg<string, "defaultFileName">,
            Arg<string, "contentB64">, Arg<string, "extension">>(),
};

}  // namespace

// The entries are const and have static storage, so a pointer to one, such as those
// command_reference collects and sorts, stays valid after the span itself is gone. Callers can
// read a row through this view but not change it; a different mode or key means editing kRows.
// Rows need not be in alphabetical order: command_reference sorts by name before printing, so
// moving a row within the array leaves the generated text the same as long as names are distinct.
std::span<const CommandEntry> command_rows_4() { return kRows; }

}  // namespace quorvel::shell
