// The notification settings file, "notifications.json" in the configuration
// folder. A manager keeps its own copy in memory; the file is what the next
// manager starts from.
//
//   auto store = TRY(notification_settings_path());
//   TRY(record_notification_consent(store, true));
//
// Saves replace the file through a temporary file and a rename. A file that
// does not decode is kept aside as "notifications.json.corrupt" (".1", ...)
// before the first save that replaces it. Only a regular file of at most
// kMaxNotificationSettingsBytes is read; anything else at the name (a named
// pipe, a link to a device, a folder, a huge file) is an error naming the
// file and the reason, and is neither read nor replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "notifications/notification_records.h"
#include "platform/paths.h"

namespace quorvel::notifications {

inline constexpr const char* kNotificationSettingsFile = "notifications.json";
// The file holds nine switches and a short list of reminder minutes, some
// 600 bytes; 64 KiB is a hundred times that.
inline constexpr std::uint64_t kMaxNotificationSettingsBytes = 64 * 1024;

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

// What a change starts from: the file's settings, or the defaults when it is
// missing or does not decode. A file that cannot be read as a file is the
// error, so that nothing is saved over it.
Result<NotificationSettings> load_notification_settings_or_defaults(const NotificationSettingsStore& store);

// None when the file can be read as a file or is missing; else why not.
std::optional<std::string> notification_settings_file_problem(const NotificationSettingsStore& store);

// Does not create the folder again: it fails when the folder has gone, and
// when what is at the name cannot be read as a file.
Status save_notification_settings(const NotificationSettingsStore& store, const NotificationSettings& settings);

// load_notification_settings_or_defaults, change one field, save.
Status record_notification_permission(const NotificationSettingsStore& store, bool granted);
Status record_notification_consent(const NotificationSettingsStore& store, bool consent);
Status record_manual_dnd_mode(const NotificationSettingsStore& store, bool enabled);

}  // namespace quorvel::notifications
