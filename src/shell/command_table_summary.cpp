// Rows of the command table (see command_table.cpp).
// The summary commands: generating, reading and saving summaries, the
// templates, the summary language, the inferred meeting context and the
// transcript polish.
#include <array>

#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "summary/commands.h"
#include "summary/inference.h"
#include "summary/inferred_review.h"
#include "summary/polish.h"
#include "summary/template_commands.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// Decoding runs left to right and stops at the first failure, before the body is called. For
// api_process_transcript, a request with text and model but no modelName passes the app, the state
// and those two strings, then fails on modelName; meetingId and the rest are not looked at. With
// AppState not registered, that error comes first, whatever the JSON holds. The summary of
// api_save_meeting_summary is a plain json::Value, so its key must be present although null is
// accepted, while a null authToken counts as not given. Neighbouring strings such as templateId
// and templateJson share a type, so the compiler won't catch a swap.
constexpr std::array kRows = {
    command<"api_process_transcript", Task, &summary::api_process_transcript, AppCtx, AppStateArg,
            Arg<string, "text">, Arg<string, "model">, Arg<string, "modelName">, Arg<optional<string>, "meetingId">,
            Arg<optional<int32_t>, "chunkSize">, Arg<optional<int32_t>, "overlap">,
            Arg<optional<string>, "customPrompt">, Arg<optional<string>, "templateId">,
            Arg<optional<string>, "summaryLanguage">, Arg<optional<string>, "authToken">>(),
    command<"api_get_summary", Task, &summary::api_get_summary, AppCtx, AppStateArg, Arg<string, "meetingId">,
            Arg<optional<string>, "authToken">>(),
    command<"api_save_meeting_summary", Task, &summary::api_save_meeting_summary, AppCtx, AppStateArg,
            Arg<string, "meetingId">, Arg<json::Value, "summary">, Arg<optional<string>, "authToken">>(),
    command<"api_cancel_summary", Task, &summary::api_cancel_summary, AppCtx, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_detect_transcript_summary_language", Task, &summary::api_detect_transcript_summary_language,
            Arg<vector<string>, "transcriptTexts">>(),
    command<"api_get_meeting_detected_summary_language", Task,
            &summary::api_get_meeting_detected_summary_language, AppCtx, AppStateArg, Arg<string, "meetingId">>(),
    command<"api_get_meeting_summary_language", Task, &summary::api_get_meeting_summary_language, AppCtx,
            AppStateArg, Arg<string, "meetingId">>(),
    command<"api_save_meeting_detected_summary_language", Task,
            &summary::api_save_meeting_detected_summary_language, AppCtx, AppStateArg, Arg<string, "meetingId">,
            Arg<optional<string>, "detectedSummaryLanguage">>(),
    command<"api_save_meeting_summary_language", Task, &summary::api_save_meeting_summary_language, AppCtx,
            AppStateArg, Arg<string, "meetingId">, Arg<optional<string>, "summaryLanguage">>(),
    command<"api_list_templates", Task, &summary::api_list_templates, AppStateArg>(),
    command<"api_get_template_details", Task, &summary::api_get_template_details, AppStateArg,
            Arg<string, "templateId">>(),
    command<"api_validate_template", Task, &summary::api_validate_template, AppCtx, Arg<string, "templateJson">>(),
    command<"api_list_user_templates", Task, &summary::api_list_user_templates, AppStateArg>(),
    command<"api_create_user_template", Task, &summary::api_create_user_template, AppStateArg,
            Arg<string, "templateJson">>(),
    command<"api_update_user_template", Task, &summary::api_update_user_template, AppStateArg,
            Arg<string, "templateId">, Arg<string, "templateJson">>(),
    command<"api_delete_user_template", Task, &summary::api_delete_user_template, AppStateArg,
            Arg<string, "templateId">>(),
    command<"api_infer_meeting_context", Task, &summary::api_infer_meeting_context, AppCtx, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_get_inferred_context", Task, &summary::api_get_inferred_context, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_apply_inferred_insights", Task, &summary::api_apply_inferred_insights, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_dismiss_inferred", Task, &summary::api_dismiss_inferred, AppStateArg, Arg<string, "meetingId">,
            Arg<string, "target">>(),
    command<"api_mark_inferred_applied", Task, &summary::api_mark_inferred_applied, AppStateArg,
            Arg<string, "meetingId">, Arg<string, "target">>(),
    command<"api_polish_transcript", Task, &summary::api_polish_transcript, AppCtx, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"api_clear_polished", Task, &summary::api_clear_polished, AppCtx, AppStateArg, Arg<string, "meetingId">>(),
};

}  // namespace

// Each entry also carries a span of argument descriptions, gathered from the parameters that have
// a kDoc; AppCtx and AppStateArg have none and are left out. The list for api_process_transcript
// thus has ten entries, three required and seven optional, and the one for api_cancel_summary has
// a single entry, meetingId. Those lists are static members of ArgDocs, so copying an entry
// elsewhere keeps its span valid. The size of kRows is deduced from its rows, so adding one needs
// no count changed. Names should stay unique across the joined table: lookup takes the first row
// with a name, and a later duplicate can't be reached through it.
std::span<const CommandEntry> summary_command_rows() { return kRows; }

}  // namespace quorvel::shell
