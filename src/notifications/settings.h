// The notification settings file, "notifications.json" in the configuration
// folder. A manager keeps its own copy in memory; the file is what the next
// manager starts from.
//
//   auto store = TRY(notification_settings_path());
//   TRY(record_notification_consent(store, true));
//
// Saves replace the file through a temporary file and a rename. A file that
// does not decode is kept aside as "notifications.json.corrupt" (".1", ...)
// before the first save that replaces it.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "notifications/notification_records.h"
#include "platform/paths.h"

namespace quorvel::notifications {

inline constexpr const char* kNotificationSettingsFile = "notifications.json";

struct NotificationSettingsStore {
  std::filesystem::path path;
};

// Resolves the file's place and creates its folder. Fails with "Could not
// find config directory", or the system's error for the folder.
Result<NotificationSettingsStore> notification_settings_path(
    const platform::Paths& paths = platform::system_paths());

// A missing file gives the defaults (and an info line); a file that cannot
// be read or decoded is an error, which is not logged.
Result<NotificationSettings> load_notification_settings(const NotificationSettingsStore& store);

// Does not create the folder again: it fails when the folder has gone.
Status save_notification_settings(const NotificationSettingsStore& store, const NotificationSettings& settings);

// Load (the defaults when that fails), change one field, save.
Status record_notification_permission(const NotificationSettingsStore& store, bool granted);
Status record_notification_consent(const NotificationSettingsStore& store, bool consent);
Status record_manual_dnd_mode(const NotificationSettingsStore& store, bool enabled);

}  // namespace quorvel::notifications
