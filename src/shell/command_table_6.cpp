// Rows of the command table (see command_table.cpp), from "get_notification_settings"
// to "vorlis_user_status".
#include <array>

#include "shell/command_table_rows.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

// Binds command names to the notification, meeting sync and user account handlers, as a constant
// array built at compile time. Notification handlers are reached through two adapter templates,
// which take the handler as a template argument and receive the notification slot, with the app
// context before it in one of them. The sync and account handlers are bound directly, mostly with
// AppStateArg or AppCtx as their first source. command_rows_6() exposes the finished array as a
// read-only span.
constexpr std::array kRows = {
    command<"get_notification_settings", Task, &with_notification_slot<&notifications::get_notification_settings>,
            NotifSlotArg>(),
    command<"get_notification_stats", Task, &with_notification_slot<&notifications::get_notification_stats>,
            NotifSlotArg>(),
    command<"get_system_dnd_status", Task, &with_notification_slot<&notifications::get_system_dnd_status>,
            NotifSlotArg>(),
    command<"initialize_notification_manager_manual", Task,
            &with_app_and_notification_slot<&notifications::initialize_notification_manager_manual>, AppCtx,
            NotifSlotArg>(),
    command<"is_dnd_active", Task, &with_notification_slot<&notifications::is_dnd_active>, NotifSlotArg>(),
    command<"is_notification_system_ready", Task,
            &with_notification_slot<&notifications::is_notification_system_ready>, NotifSlotArg>(),
    command<"notify_meeting_started", Task, &with_notification_slot<&notifications::notify_meeting_started, string>,
            NotifSlotArg, Arg<string, "title">>(),
    command<"request_notification_permission", Task,
            &with_notification_slot<&notifications::request_notification_permission>, NotifSlotArg>(),
    command<"set_manual_dnd", Task, &with_notification_slot<&notifications::set_manual_dnd, bool>, NotifSlotArg,
            Arg<bool, "enabled">>(),
    command<"set_notification_consent", Task, &with_notification_slot<&notifications::set_notification_consent, bool>,
            NotifSlotArg, Arg<bool, "consent">>(),
    command<"set_notification_settings", Task,
            &with_notification_slot<&notifications::set_notification_settings, notifications::NotificationSettings>,
            NotifSlotArg, Arg<notifications::NotificationSettings, "settings">>(),
    command<"show_notification", Task,
            &with_notification_slot<&notifications::show_notification, notifications::Notification>, NotifSlotArg,
            Arg<notifications::Notification, "notification">>(),
    command<"show_test_notification", Task, &with_notification_slot<&notifications::show_test_notification>,
            NotifSlotArg>(),
    command<"test_notification_with_auto_consent", Task,
            &with_app_and_notification_slot<&notifications::test_notification_with_auto_consent>, AppCtx,
            NotifSlotArg>(),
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

// The array's element type and length are deduced from its rows, which requires each
// command<...>() call to yield the same type, whatever its handler's signature. That common type
// is what lets rows as different as vorlis_user_logout, with no argument sources, and
// vorlis_sync_enqueue_meeting, with eight, travel in one span. The span refers to constant static
// data, so callers may keep it but cannot change a row through it.
std::span<const CommandEntry> command_rows_6() { return kRows; }

}  // namespace quorvel::shell
