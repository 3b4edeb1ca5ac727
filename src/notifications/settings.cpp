#include "notifications/settings.h"

#include <cerrno>
#include <system_error>

#include "base/log.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/store.h"

namespace quorvel::notifications {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSettingsTarget = "app_lib::notifications::settings";

// A file whose text no longer decodes (another version, a key missing) is
// the user's only copy of their choices: it is moved out of the way rather
// than overwritten. Anything else that stops the read is left to the write.
Status keep_undecodable_file_aside(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Ok();
  auto text = platform::read_file_if_present(path);
  if (!text || !*text) return Ok();
  auto decoded = parse_notification_settings(**text);
  if (decoded) return Ok();
  fs::path aside = platform::corrupt_copy_path(path);
  fs::rename(path, aside, ec);
  if (ec) {
    return Errf("{} does not decode ({}) and could not be kept aside: {}", path.native(), decoded.error(),
                platform::os_error_text(ec));
  }
  log::warn(kSettingsTarget, "Notification settings file {} did not decode ({}); kept as {}", path.native(),
            decoded.error(), aside.native());
  return Ok();
}

template <class Change>
Status update_one_field(const NotificationSettingsStore& store, Change change) {
  auto settings = load_notification_settings(store);
  NotificationSettings next = settings ? std::move(*settings) : default_notification_settings();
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
  std::error_code ec;
  auto status = fs::status(store.path, ec);
  if (ec || !fs::exists(status)) {
    log::info(kSettingsTarget, "No notification settings file found, using defaults");
    return default_notification_settings();
  }
  auto text = TRY(platform::read_file_if_present(store.path));
  if (!text) {
    // Gone between the two looks: as absent.
    log::info(kSettingsTarget, "No notification settings file found, using defaults");
    return default_notification_settings();
  }
  auto settings = TRY(parse_notification_settings(*text));
  log::info(kSettingsTarget, "Loaded notification settings from disk");
  return settings;
}

Status save_notification_settings(const NotificationSettingsStore& store, const NotificationSettings& settings) {
  const std::string text = write_notification_settings_json(settings);
  std::error_code ec;
  if (!fs::is_directory(store.path.parent_path(), ec)) {
    return Errf("failed to write {}: {}", store.path.native(), platform::os_error_text(ENOENT));
  }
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
