// The notification manager: the in-memory settings that decide what is
// shown, the gate every notification passes, and the setters that change
// the settings file first and the in-memory copy second.
//
//   auto manager = TRY(new_notification_manager(app));
//   TRY(manager->initialize());
//   TRY(manager->show_notification_if_allowed(std::move(notification)));
//
// Locks: the settings and the initialised flag each behind a shared_mutex,
// held only for a read or a change of memory, never across the file or the
// desktop. Setters take one more mutex around their whole load-change-save
// and memory change, so two of them cannot leave the file with one caller's
// record and memory with the other's. Order: initialised flag, setter
// mutex, settings.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "notifications/notification_records.h"
#include "notifications/settings.h"
#include "notifications/system.h"
#include "platform/paths.h"

namespace quorvel::notifications {

class NotificationManager {
 public:
  NotificationManager(std::shared_ptr<SystemNotifier> system_notifier,
                      std::shared_ptr<const NotificationSettingsStore> settings_store, NotificationSettings settings);

  // Runs once: notes a first launch and records the permission in the file
  // (only there: memory keeps what the manager was created with). A failure
  // leaves the manager uninitialised, so the next gate call tries again.
  Status initialize();
  bool is_initialized() const;

  Status update_notification_consent(bool consent);
  // The permission is granted without asking the desktop; answers it.
  Result<bool> request_system_notification_permission();
  Status update_manual_dnd_mode(bool enabled);
  // Refuses a reminder above 1440 minutes before anything is written.
  Status update_notification_settings(NotificationSettings settings);

  // The manual switch, or the desktop's state when that is respected.
  bool check_dnd_active() const;
  // Consent, permission, do-not-disturb (unless Critical), then the type's
  // preference; a skipped notification is a success.
  Status show_notification_if_allowed(Notification notification);
  Status notify_recording_started(std::optional<std::string> meeting_name);
  // Straight to the desktop, past the gate.
  Status send_test_notification() const;
  Status clear_notifications() const;

  // A copy of the in-memory settings.
  NotificationSettings settings() const;
  const SystemNotifier& system_notifier() const { return *system_notifier_; }
  const NotificationSettingsStore& settings_store() const { return *settings_store_; }

 private:
  // The file's one field first; memory only after the write succeeded.
  Status record_then_set(Status (*record)(const NotificationSettingsStore&, bool), bool NotificationSettings::*field,
                         bool value, const char* line);

  std::shared_ptr<SystemNotifier> system_notifier_;
  std::shared_ptr<const NotificationSettingsStore> settings_store_;
  mutable std::shared_mutex settings_mutex_;
  NotificationSettings settings_;
  mutable std::shared_mutex initialized_mutex_;
  bool is_initialized_ = false;
  std::mutex update_mutex_;
};

// Builds the store, loads the file (the defaults when it does not load) and
// writes it back, so a first run creates it; when that write fails the
// defaults are used. Fails only when the store cannot be built.
Result<std::shared_ptr<NotificationManager>> new_notification_manager(
    const framework::AppHandle& app, const platform::Paths& paths = platform::system_paths());

Notification recording_started_notification(const std::optional<std::string>& meeting_name);
// The body of the recording-started notification, also used where no
// manager can be made.
std::string recording_started_body(const std::optional<std::string>& meeting_name);

}  // namespace quorvel::notifications
