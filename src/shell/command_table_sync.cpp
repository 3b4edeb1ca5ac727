// Rows of the command table (see command_table.cpp).
// The cloud commands: pairing with the relay, the accounts and people, the
// meeting sync queue and its participants, and signing in.
#include <array>

#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "stt_engine/relay_commands.h"
#include "vorlis_sync/commands.h"
#include "vorlis_sync/participant_commands.h"
#include "vorlis_user/commands.h"
#include "vorlis_user/login.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// The prefix of a command doesn't tell where its body lives: vorlis_sync_get_status is in
// stt_engine, vorlis_sync_get_meeting in vorlis_sync and vorlis_list_accounts in vorlis_user. In
// vorlis_sync_enqueue_meeting, attendees is an optional json::Value, so null and a missing key
// both reach the body as not given; participants is a required vector, so leaving it out fails the
// call before the body runs. The same holds for optedOut, where a missing key is an error and does
// not count as false. The account and person strings share one type, so their order must be
// checked by hand against the body.
constexpr std::array kRows = {
    command<"vorlis_sync_get_status", Task, &stt_engine::vorlis_sync_get_status, AppCtx>(),
    command<"vorlis_sync_list_meetings", Task, &stt_engine::vorlis_sync_list_meetings, AppCtx>(),
    command<"vorlis_sync_pair", Task, &stt_engine::vorlis_sync_pair, AppCtx, Arg<string, "baseUrl">,
            Arg<string, "code">>(),
    command<"vorlis_sync_set_relay", Task, &stt_engine::vorlis_sync_set_relay, AppCtx, Arg<string, "baseUrl">,
            Arg<string, "credential">>(),
    command<"vorlis_sync_unpair", Task, &stt_engine::vorlis_sync_unpair, AppCtx>(),
    command<"vorlis_list_accounts", Task, &vorlis_user::vorlis_list_accounts, AppCtx>(),
    command<"vorlis_search_people", Task, &vorlis_user::vorlis_search_people, AppCtx, Arg<string, "query">>(),
    command<"vorlis_sync_delete_remote", Task, &vorlis_sync::vorlis_sync_delete_remote, AppCtx,
            Arg<string, "vorlisMeetingId">, Arg<optional<string>, "clientMeetingId">>(),
    command<"vorlis_sync_enqueue_meeting", Task, &vorlis_sync::vorlis_sync_enqueue_meeting, AppStateArg,
            Arg<string, "meetingId">, Arg<optional<string>, "eventId">, Arg<optional<json::Value>, "attendees">,
            Arg<optional<string>, "accountId">, Arg<optional<string>, "accountName">,
            Arg<optional<string>, "personId">, Arg<optional<string>, "personName">>(),
    command<"vorlis_sync_get_meeting", Task, &vorlis_sync::vorlis_sync_get_meeting, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"vorlis_sync_get_meeting_attendees", Task, &vorlis_sync::vorlis_sync_get_meeting_attendees, AppStateArg,
            Arg<string, "meetingId">>(),
    command<"vorlis_sync_get_participant_emails", Task, &vorlis_sync::vorlis_sync_get_participant_emails,
            AppStateArg, Arg<string, "meetingId">>(),
    command<"vorlis_sync_meetings_by_account", Task, &vorlis_sync::vorlis_sync_meetings_by_account, AppStateArg>(),
    command<"vorlis_sync_save_participant_emails", Task, &vorlis_sync::vorlis_sync_save_participant_emails,
            AppStateArg, Arg<string, "meetingId">, Arg<vector<json::Value>, "participants">>(),
    command<"vorlis_sync_set_opt_out", Task, &vorlis_sync::vorlis_sync_set_opt_out, AppStateArg,
            Arg<string, "meetingId">, Arg<bool, "optedOut">>(),
    command<"vorlis_user_create_device_token", Task, &vorlis_user::vorlis_user_create_device_token, AppCtx,
            Arg<string, "name">>(),
    command<"vorlis_user_login_poll", Task, &vorlis_user::vorlis_user_login_poll, AppCtx>(),
    command<"vorlis_user_login_start", Task, &vorlis_user::vorlis_user_login_start, AppCtx,
            Arg<optional<string>, "baseUrl">>(),
    command<"vorlis_user_logout", Task, &vorlis_user::vorlis_user_logout>(),
    command<"vorlis_user_status", Task, &vorlis_user::vorlis_user_status, AppCtx>(),
};

}  // namespace

// kRows is constexpr, so its names, wrapper pointers and argument lists are in place before any
// dynamic initialiser runs, and this can be called at any point of startup. Calling it builds and
// copies nothing. The entries are const and shared by all callers; a request's own data lives in
// the Invoke and CallContext, so one entry can serve several requests at once.
std::span<const CommandEntry> sync_command_rows() { return kRows; }

}  // namespace quorvel::shell
