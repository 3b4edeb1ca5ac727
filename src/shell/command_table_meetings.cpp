// Rows of the command table (see command_table.cpp).
// The meeting data commands: meetings, transcripts, titles, speaker names and
// consent, the meeting folder and links, and saving a transcript or an export
// to a file the user chose.
#include <array>

#include "api/api.h"
#include "exports/export.h"
#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/device_commands.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// Binds the meeting data command names to handlers in the api, exports and shell code, and
// meeting_command_rows() returns the resulting constant array as a span. Most handlers receive the
// app context and the shared database state ahead of their call arguments. Opening a URL and
// saving a transcript to a path take call arguments alone, so those two rows pass neither context
// nor state.
constexpr std::array kRows = {
    command<"api_get_meetings", Task, &api::api_get_meetings, AppCtx, StateOf<database::AppState, "state">,
            Arg<optional<string>, "authToken">>(),
    command<"api_get_meeting", Task, &api::api_get_meeting, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingId">, Arg<optional<string>, "authToken">>(),
    command<"api_get_meeting_metadata", Task, &api::api_get_meeting_metadata, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">>(),
    command<"api_get_meeting_transcripts", Task, &api::api_get_meeting_transcripts, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<int64_t, "limit">,
            Arg<int64_t, "offset">>(),
    command<"api_search_transcripts", Task, &api::api_search_transcripts, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "query">, Arg<optional<string>, "authToken">>(),
    command<"api_save_transcript", Task, &api::api_save_transcript, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingTitle">, Arg<vector<json::Value>, "transcripts">, Arg<optional<string>, "folderPath">,
            Arg<optional<string>, "meetingId">, Arg<optional<string>, "authToken">>(),
    command<"api_save_meeting_title", Task, &api::api_save_meeting_title, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<string, "title">,
            Arg<optional<string>, "authToken">>(),
    command<"api_delete_meeting", Task, &api::api_delete_meeting, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingId">, Arg<optional<string>, "authToken">>(),
    command<"api_get_speaker_names", Task, &api::api_get_speaker_names, AppCtx, StateOf<database::AppState, "state">,
            Arg<string, "meetingId">>(),
    command<"api_save_speaker_names", Task, &api::api_save_speaker_names, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<json::Value, "names">>(),
    command<"api_set_meeting_consent", Task, &api::api_set_meeting_consent, AppCtx,
            StateOf<database::AppState, "state">, Arg<string, "meetingId">, Arg<bool, "acknowledged">>(),
    command<"open_meeting_folder", Task, &api::open_meeting_folder, AppCtx, AppStateArg, Arg<string, "meetingId">>(),
    command<"open_external_url", Task, &api::open_external_url, Arg<string, "url">>(),
    command<"save_transcript", Task, &save_transcript, Arg<string, "filePath">, Arg<string, "content">>(),
    command<"export_save_file", Task, &exports::export_save_file, AppCtx, Arg<string, "defaultFileName">,
            Arg<string, "contentB64">, Arg<string, "extension">>(),
};

}  // namespace

// Gives other source files access to the array, which is local to this one. The rows are constant
// data rather than objects filled in at startup, so the span can be used at any time, even during
// static initialization elsewhere.
std::span<const CommandEntry> meeting_command_rows() { return kRows; }

}  // namespace quorvel::shell
