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

// The notification commands reach the slot's lock and manager.
using NotifSlot = std::shared_ptr<NotificationManagerSlot>;
using NotifSlotArg = StateOf<NotificationManagerSlot, "managerState">;
notifications::NotificationManagerSlotRef notification_slot(const NotifSlot& slot) {
  return {slot->inner->mutex, slot->inner->value};
}
template <auto Body, class... Args>
auto with_notification_slot(NotifSlot slot, Args... args) {
  return Body(notification_slot(slot), std::move(args)...);
}
template <auto Body>
auto with_app_and_notification_slot(framework::AppHandle app, NotifSlot slot) {
  return Body(std::move(app), notification_slot(slot));
}

constexpr std::array kRows = {
    command<"clear_notifications", Task, &with_notification_slot<&notifications::clear_notifications>,
            NotifSlotArg>(),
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
};

}  // namespace

std::span<const CommandEntry> notification_command_rows() { return kRows; }

}  // namespace quorvel::shell
