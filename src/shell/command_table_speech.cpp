// Rows of the command table (see command_table.cpp).
// The transcription commands: the status, the language preferences, the
// speech engine's status and a session's context terms.
#include <array>

#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/console_commands.h"
#include "shell/device_commands.h"
#include "stt_engine/preferences.h"
#include "stt_engine/relay_commands.h"
#include "stt_engine/session_context.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

constexpr std::array kRows = {
    command<"get_transcription_status", Sync, &get_transcription_status>(),
    command<"set_language_preference", Task, &set_language_preference, Arg<string, "language">>(),
    command<"get_stt_language_preferences", Task, &stt_engine::get_stt_language_preferences, AppCtx>(),
    command<"set_stt_language_preferences", Task, &stt_engine::set_stt_language_preferences, AppCtx,
            Arg<std::vector<string>, "languageHints">>(),
    command<"stt_engine_status", Task, &stt_engine::stt_engine_status, AppCtx>(),
    command<"stt_set_session_context", Task, &stt_engine::stt_set_session_context,
            Arg<std::vector<string>, "contextTerms">, Arg<string, "clientMeetingId">>(),
};

}  // namespace

std::span<const CommandEntry> speech_command_rows() { return kRows; }

}  // namespace quorvel::shell
