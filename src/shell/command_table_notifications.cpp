// Rows of the command table (see command_table.cpp).
// The notification commands: settings, consent and permission, do-not-disturb,
// showing notifications and the manager's state.
#include <array>

#include "notifications/commands.h"
#include "shell/command_table_parts.h"
#include "shell/command_table_rows.h"
#include "shell/lib.h"

namespace quorvel::shell {
namespace {

using namespace table_rows;

using NotifSlotArg = SlotRefOf<NotificationManagerSlot, "managerState", notifications::NotificationManagerSlotRef>;

// Binds the notification command names directly to their handlers in a constant array, which
// notification_command_rows() returns as a span. Each row passes NotifSlotArg, so all the commands
// work through one manager slot. Manual initialization and the auto-consent test also take the app
// context, placed before the slot.
constexpr std::array kRows = {
    command<"clear_notifications", Task, &notifications::clear_notifications, NotifSlotArg>(),
    command<"get_notification_settings", Task, &notifications::get_notification_settings, NotifSlotArg>(),
    command<"get_notification_stats", Task, &notifications::get_notification_stats, NotifSlotArg>(),
    command<"get_system_dnd_status", Task, &notifications::get_system_dnd_status, NotifSlotArg>(),
    command<"initialize_notification_manager_manual", Task, &notifications::initialize_notification_manager_manual,
            AppCtx, NotifSlotArg>(),
    command<"is_dnd_active", Task, &notifications::is_dnd_active, NotifSlotArg>(),
    command<"is_notification_system_ready", Task, &notifications::is_notification_system_ready, NotifSlotArg>(),
    command<"notify_meeting_started", Task, &notifications::notify_meeting_started, NotifSlotArg,
            Arg<string, "title">>(),
    command<"request_notification_permission", Task, &notifications::request_notification_permission,
            NotifSlotArg>(),
    command<"set_manual_dnd", Task, &notifications::set_manual_dnd, NotifSlotArg, Arg<bool, "enabled">>(),
    command<"set_notification_consent", Task, &notifications::set_notification_consent, NotifSlotArg,
            Arg<bool, "consent">>(),
    command<"set_notification_settings", Task, &notifications::set_notification_settings, NotifSlotArg,
            Arg<notifications::NotificationSettings, "settings">>(),
    command<"show_notification", Task, &notifications::show_notification, NotifSlotArg,
            Arg<notifications::Notification, "notification">>(),
    command<"show_test_notification", Task, &notifications::show_test_notification, NotifSlotArg>(),
    command<"test_notification_with_auto_consent", Task, &notifications::test_notification_with_auto_consent,
            AppCtx, NotifSlotArg>(),
};

}  // namespace

// Callers get a view, not a copy, and the constant array behind it lives as long as the program.
std::span<const CommandEntry> notification_command_rows() { return kRows; }

}  // namespace quorvel::shell
