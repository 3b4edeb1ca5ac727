// Creating and installing the notification manager, the recording-started
// notification, and the notification commands of the front end.
//
// Every command holds the slot's read lock for its whole run; storing a
// manager takes the write lock, never while a read lock is held. An empty
// slot answers "Notification manager not initialized" (is_notification_system_ready:
// false).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "json/value.h"
#include "notifications/manager.h"
#include "notifications/notification_records.h"
#include "platform/paths.h"

namespace quorvel::notifications {

// The lock and the manager of the shell's notification manager slot.
struct NotificationManagerSlotRef {
  std::shared_mutex& mutex;
  std::shared_ptr<NotificationManager>& manager;
};

// Creates and initialises a manager; the caller stores it.
Result<std::shared_ptr<NotificationManager>> initialize_notification_manager(
    const framework::AppHandle& app, const platform::Paths& paths = platform::system_paths());

// Fills an empty slot. A manager stored while this one was being made is
// kept, and the new one dropped, so a manager that start-up prepared is
// never swapped for one that skipped its consent and permission.
Status initialize_notification_manager_manually(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                                const platform::Paths& paths = platform::system_paths());

// Run by the recording start once the recording runs. Without a manager,
// and when none can be made, shows the notification straight through the
// plugin if the file allows recording-started notifications.
Status show_recording_started_notification(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                           std::optional<std::string> meeting_name,
                                           const platform::Paths& paths = platform::system_paths());

// Run by the stop_recording command after a stop that saved. With a
// manager, its settings and gate decide; without one (the manager is not
// made here) only the file's switch does, and a file that does not load
// means the defaults.
Status show_recording_stopped_notification(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                           const platform::Paths& paths = platform::system_paths());
// What the manager is given for a stopped recording.
Notification recording_stopped_notification();

// Commands.
Result<json::Value> get_notification_stats(NotificationManagerSlotRef slot);
Status initialize_notification_manager_manual(framework::AppHandle app, NotificationManagerSlotRef slot);
Status initialize_notification_manager_manual_with(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                                   const platform::Paths& paths);
bool is_notification_system_ready(NotificationManagerSlotRef slot);
Status set_notification_consent(NotificationManagerSlotRef slot, bool consent);
Status set_manual_dnd(NotificationManagerSlotRef slot, bool enabled);
Result<bool> get_system_dnd_status(NotificationManagerSlotRef slot);
Result<bool> is_dnd_active(NotificationManagerSlotRef slot);
Result<bool> request_notification_permission(NotificationManagerSlotRef slot);
Status show_notification(NotificationManagerSlotRef slot, Notification notification);
Status notify_meeting_started(NotificationManagerSlotRef slot, std::string title);
Status show_test_notification(NotificationManagerSlotRef slot);
Status test_notification_with_auto_consent(framework::AppHandle app, NotificationManagerSlotRef slot);
Status test_notification_with_auto_consent_with(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                                const platform::Paths& paths);
Status clear_notifications(NotificationManagerSlotRef slot);
Status set_notification_settings(NotificationManagerSlotRef slot, NotificationSettings settings);
Result<NotificationSettings> get_notification_settings(NotificationManagerSlotRef slot);

}  // namespace quorvel::notifications
