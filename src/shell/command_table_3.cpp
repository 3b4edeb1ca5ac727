// Rows of the command table (see command_table.cpp), from "select_recording_folder"
// to "api_apply_inferred_insights".
#include <array>

#include "shell/command_table_rows.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// How much a row checks depends on the argument's type. templateJson is a string holding JSON
// text, so the row accepts any string and parsing the template is left for later; summary in
// api_save_meeting_summary is a json::Value, already parsed but of any shape. In
// api_process_transcript, text, model and modelName are required and the other seven JSON
// arguments may be absent or null. Its chunkSize and overlap are both optional int32_t: with the
// two keys swapped in the row, {"chunkSize": 4000, "overlap": 200} would reach the body as chunk
// size 200 and overlap 4000.
constexpr std::array kRows = {
    command<"select_recording_folder", Task, &audio::select_recording_folder, AppCtx>(),
    command<"set_audio_backend", Task, &audio::set_audio_backend, Arg<string, "backend">>(),
    command<"set_recording_preferences", Task, &audio::set_recording_preferences, AppCtx,
            Arg<audio::RecordingPreferences, "preferences">>(),
    command<"start_recording", Task, &audio::start_recording, AppCtx, Arg<OptString, "micDeviceName">,
            Arg<OptString, "systemDeviceName">, Arg<OptString, "meetingName">>(),
    command<"get_stt_language_preferences", Task, &stt_engine::get_stt_language_preferences, AppCtx>(),
    command<"set_stt_language_preferences", Task, &stt_engine::set_stt_language_preferences, AppCtx,
            Arg<std::vector<string>, "languageHints">>(),
    command<"stt_engine_status", Task, &stt_engine::stt_engine_status, AppCtx>(),
    command<"stt_set_session_context", Task, &stt_engine::stt_set_session_context,
            Arg<std::vector<string>, "contextTerms">, Arg<string, "clientMeetingId">>(),
    command<"vorlis_sync_get_status", Task, &stt_engine::vorlis_sync_get_status, AppCtx>(),
    command<"vorlis_sync_list_meetings", Task, &stt_engine::vorlis_sync_list_meetings, AppCtx>(),
    command<"vorlis_sync_pair", Task, &stt_engine::vorlis_sync_pair, AppCtx, Arg<string, "baseUrl">,
            Arg<string, "code">>(),
    command<"vorlis_sync_set_relay", Task, &stt_engine::vorlis_sync_set_relay, AppCtx, Arg<string, "baseUrl">,
            Arg<string, "credential">>(),
    command<"vorlis_sync_unpair", Task, &stt_engine::vorlis_sync_unpair, AppCtx>(),
    command<"api_cancel_summary", Task, &summary::api_cancel_summary, AppCtx, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_create_user_template", Task, &summary::api_create_user_template, AppStateArg,
            Arg<string, "templateJson">>(),
    command<"api_delete_user_template", Task, &summary::api_delete_user_template, AppStateArg,
            Arg<string, "templateId">>(),
    command<"api_detect_transcript_summary_language", Task, &summary::api_detect_transcript_summary_language,
            Arg<vector<string>, "transcriptTexts">>(),
    command<"api_get_meeting_detected_summary_language", Task,
            &summary::api_get_meeting_detected_summary_language, AppCtx, AppStateArg, Arg<string, "meetingId">>(),
    command<"api_get_meeting_summary_language", Task, &summary::api_get_meeting_summary_language, AppCtx,
            AppStateArg, Arg<string, "meetingId">>(),
    command<"api_get_summary", Task, &summary::api_get_summary, AppCtx, AppStateArg, Arg<string, "meetingId">,
            Arg<optional<string>, "authToken">>(),
    command<"api_get_template_details", Task, &summary::api_get_template_details, AppStateArg,
            Arg<string, "templateId">>(),
    command<"api_list_templates", Task, &summary::api_list_templates, AppStateArg>(),
    command<"api_list_user_templates", Task, &summary::api_list_user_templates, AppStateArg>(),
    command<"api_process_transcript", Task, &summary::api_process_transcript, AppCtx, AppStateArg,
            Arg<string, "text">, Arg<string, "model">, Arg<string, "modelName">, Arg<optional<string>, "meetingId">,
            Arg<optional<int32_t>, "chunkSize">, Arg<optional<int32_t>, "overlap">,
            Arg<optional<string>, "customPrompt">, Arg<optional<string>, "templateId">,
            Arg<optional<string>, "summaryLanguage">, Arg<optional<string>, "authToken">>(),
    command<"api_save_meeting_detected_summary_language", Task,
            &summary::api_save_meeting_detected_summary_language, AppCtx, AppStateArg, Arg<string, "meetingId">,
            Arg<optional<string>, "detectedSummaryLanguage">>(),
    command<"api_save_meeting_summary", Task, &summary::api_save_meeting_summary, AppCtx, AppStateArg,
            Arg<string, "meetingId">, Arg<json::Value, "summary">, Arg<optional<string>, "authToken">>(),
    command<"api_save_meeting_summary_language", Task, &summary::api_save_meeting_summary_language, AppCtx,
            AppStateArg, Arg<string, "meetingId">, Arg<optional<string>, "summaryLanguage">>(),
    command<"api_update_user_template", Task, &summary::api_update_user_template, AppStateArg,
            Arg<string, "templateId">, Arg<string, "templateJson">>(),
    command<"api_validate_template", Task, &summary::api_validate_template, AppCtx, Arg<string, "templateJson">>(),
    command<"api_apply_inferred_insights", Task, &summary::api_apply_inferred_insights, AppStateArg,
            Arg<string, "meetingId">>(),
};

}  // namespace

// A new command in this file needs only its row in kRows, since the span takes its length from the
// array. Its name must also differ from the names in the other row files: requests find their row
// by name, so two rows with one name would leave just one of them reachable. For a table that
// holds these rows, command_reference prints their names, modes, keys and argument types, so
// changing any of those changes the generated document as well, and it has to be written again
// with make commands-doc.
std::span<const CommandEntry> command_rows_3() { return kRows; }

}  // namespace quorvel::shell
