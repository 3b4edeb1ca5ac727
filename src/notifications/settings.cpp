/*
 * Reads and writes the notification settings as the JSON text of one file. Nothing is cached
 * between calls: the store carries only a path, and each load, check or save goes back to the
 * disk. Reading keeps a missing file apart from an unreadable one, and both loaders, the problem
 * check and the save rest on that split. The single-field updates load the whole record, change it
 * and save it whole.
 */
#include "notifications/settings.h"

#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"
#include "platform/store.h"

namespace quorvel::notifications {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSettingsTarget = "app_lib::notifications::settings";

// An error means that what is at the name could not be read; an empty optional means there is no
// file.
Result<std::optional<std::string>> read_settings_text(const fs::path& path) {
  return platform::read_regular_file_if_present(path, kMaxNotificationSettingsBytes);
}

// A file whose text no longer decodes (another version, a key missing) is
// the user's only copy of their choices: it is moved out of the way rather
// than overwritten. What cannot be read as a file stops the save.
Status keep_undecodable_file_aside(const fs::path& path) {
  auto text = TRY(read_settings_text(path));
  if (!text) return Ok();
  auto decoded = parse_notification_settings(*text);
  if (decoded) return Ok();
  std::error_code ec;
  fs::path aside = platform::corrupt_copy_path(path);
  // Once this succeeds the name is free and the save creates a new file. If it fails, the save
  // ends with the old text still in place.
  fs::rename(path, aside, ec);
  if (ec) {
    return Errf("{} does not decode ({}) and could not be kept aside: {}", path.native(), decoded.error(),
                platform::os_error_text(ec));
  }
  log::warn(kSettingsTarget, "Notification settings file {} did not decode ({}); kept as {}", path.native(),
            decoded.error(), aside.native());
  return Ok();
}

// The file's text as settings; none read gives the defaults.
Result<NotificationSettings> decode_settings_text(const std::optional<std::string>& text) {
  // An empty file is not a missing one: its text is present, so it goes to the parser.
  if (!text) {
    log::info(kSettingsTarget, "No notification settings file found, using defaults");
    return default_notification_settings();
  }
  auto settings = TRY(parse_notification_settings(*text));
  log::info(kSettingsTarget, "Loaded notification settings from disk");
  return settings;
}

// The whole record is written back, so the other fields keep the file's values, or the defaults
// when it did not decode.
template <class Change>
Status update_one_field(const NotificationSettingsStore& store, Change change) {
  NotificationSettings next = TRY(load_notification_settings_or_defaults(store));
  change(next);
  return save_notification_settings(store, next);
}

}  // namespace

Result<NotificationSettingsStore> notification_settings_path(const platform::Paths& paths) {
  auto folder = paths.config_dir();
  if (!folder) return Err("Could not find config directory");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return Err(platform::os_error_text(ec));
  return NotificationSettingsStore{*folder / kNotificationSettingsFile};
}

Result<NotificationSettings> load_notification_settings(const NotificationSettingsStore& store) {
  return decode_settings_text(TRY(read_settings_text(store.path)));
}

Result<NotificationSettings> load_notification_settings_or_defaults(const NotificationSettingsStore& store) {
  // Only the read is under TRY. A decode error stays in `decoded` and turns into the defaults.
  auto decoded = decode_settings_text(TRY(read_settings_text(store.path)));
  return decoded ? std::move(*decoded) : default_notification_settings();
}

std::optional<std::string> notification_settings_file_problem(const NotificationSettingsStore& store) {
  auto text = read_settings_text(store.path);
  if (text) return std::nullopt;
  return std::move(text.error());
}

Status save_notification_settings(const NotificationSettingsStore& store, const NotificationSettings& settings) {
  const std::string text = write_notification_settings_json(settings);
  // The same limit bounds the read, so a save cannot leave a file that the next load refuses for
  // its size: 65536 bytes pass, 65537 do not.
  if (text.size() > kMaxNotificationSettingsBytes) {
    return Errf("failed to write {}: the settings would take {}, more than the {} the file may hold",
                store.path.native(), platform::byte_size_text(text.size()),
                platform::byte_size_text(kMaxNotificationSettingsBytes));
  }
  std::error_code ec;
  // write_file_atomically would create a missing folder, so the check that makes this save fail
  // has to come before it.
  if (!fs::is_directory(store.path.parent_path(), ec)) {
    return Errf("failed to write {}: {}", store.path.native(), platform::os_error_text(ENOENT));
  }
  // Runs after the checks above, so a save they refuse leaves the old file alone, and before the
  // write, whose rename would replace it.
  TRY(keep_undecodable_file_aside(store.path));
  TRY(platform::write_file_atomically(store.path, text));
  log::info(kSettingsTarget, "Saved notification settings to disk");
  return Ok();
}

Status record_notification_permission(const NotificationSettingsStore& store, bool granted) {
  TRY(update_one_field(store, [&](NotificationSettings& s) { s.system_permission_granted = granted; }));
  log::info(kSettingsTarget, "Updated system notification permission: {}", granted);
  return Ok();
}

Status record_notification_consent(const NotificationSettingsStore& store, bool consent) {
  TRY(update_one_field(store, [&](NotificationSettings& s) { s.consent_given = consent; }));
  log::info(kSettingsTarget, "Updated notification consent: {}", consent);
  return Ok();
}

Status record_manual_dnd_mode(const NotificationSettingsStore& store, bool enabled) {
  TRY(update_one_field(store, [&](NotificationSettings& s) { s.manual_dnd_mode = enabled; }));
  log::info(kSettingsTarget, "Set manual DND mode: {}", enabled);
  return Ok();
}

}  // namespace quorvel::notifications
