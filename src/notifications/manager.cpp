/*
 * Decides whether a notification reaches the desktop, from settings held in memory and backed by a
 * settings file. new_notification_manager loads those settings and builds the manager;
 * initialize() then settles the desktop permission once, and show_notification_if_allowed() runs
 * it on demand before judging a notification. The setters write the file under update_mutex_ and
 * change memory under settings_mutex_ afterwards, so a failed write leaves the gate deciding as
 * before. Test notifications and clearing go straight to the notifier without looking at the
 * settings.
 */
#include "notifications/manager.h"

#include <type_traits>
#include <variant>

#include "base/log.h"

namespace quorvel::notifications {
namespace {

constexpr std::string_view kManagerTarget = "app_lib::notifications::manager";
constexpr std::uint64_t kMaxReminderMinutes = 1440;
constexpr std::uint64_t kShortTimeoutSeconds = 5;

// Picks the switch for the alternative the variant holds. std::visit needs one return type for all
// alternatives, so a new notification type without a branch here fails to compile instead of
// passing unnoticed.
bool preference_for(const NotificationPreferences& p, const NotificationType& type) {
  return std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, notification_type::RecordingStarted>) return p.show_recording_started;
        if constexpr (std::is_same_v<T, notification_type::RecordingStopped>) return p.show_recording_stopped;
        if constexpr (std::is_same_v<T, notification_type::RecordingPaused>) return p.show_recording_paused;
        if constexpr (std::is_same_v<T, notification_type::RecordingResumed>) return p.show_recording_resumed;
        if constexpr (std::is_same_v<T, notification_type::TranscriptionComplete>)
          return p.show_transcription_complete;
        if constexpr (std::is_same_v<T, notification_type::MeetingReminder>) return p.show_meeting_reminders;
        if constexpr (std::is_same_v<T, notification_type::SystemError>) return p.show_system_errors;
        // Test has no switch of its own; sent through the gate, it still needs consent and
        // permission.
        if constexpr (std::is_same_v<T, notification_type::Test>) return true;
      },
      type);
}

}  // namespace

std::string recording_started_body(const std::optional<std::string>& meeting_name) {
  if (!meeting_name) return "Recording has started. Please inform others in the meeting that you are recording.";
  return "Recording started for meeting: " + *meeting_name;
}

Notification recording_started_notification(const std::optional<std::string>& meeting_name) {
  Notification n = new_app_notification(recording_started_body(meeting_name), notification_type::RecordingStarted{});
  // High does not pass do-not-disturb; the gate lets only Critical through.
  n.priority = NotificationPriority::High;
  n.timeout = notification_timeout::Seconds{{kShortTimeoutSeconds}};
  return n;
}

NotificationManager::NotificationManager(std::shared_ptr<SystemNotifier> system_notifier,
                                         std::shared_ptr<const NotificationSettingsStore> settings_store,
                                         NotificationSettings settings)
    : system_notifier_(std::move(system_notifier)),
      settings_store_(std::move(settings_store)),
      settings_(std::move(settings)) {}

Result<std::shared_ptr<NotificationManager>> new_notification_manager(const framework::AppHandle& app,
                                                                      const platform::Paths& paths) {
  auto notifier = std::make_shared<SystemNotifier>(app);
  auto store = std::make_shared<const NotificationSettingsStore>(TRY(notification_settings_path(paths)));
  // A file that cannot be read as a file is left as it is: no manager is
  // made on it, rather than one that saves over it.
  NotificationSettings settings = TRY(load_notification_settings_or_defaults(*store));
  // A failed write does not stop creation. The loaded values are replaced by the defaults, where
  // consent and permission are both false, so the gate skips everything until they are set.
  if (!save_notification_settings(*store, settings)) settings = default_notification_settings();
  auto manager = std::make_shared<NotificationManager>(std::move(notifier), std::move(store), std::move(settings));
  log::info(kManagerTarget, "NotificationManager created successfully");
  return manager;
}

Status NotificationManager::initialize() {
  // Held exclusively for the whole run, so a second caller waits here, then finds the flag set and
  // returns without asking for the permission again.
  std::unique_lock initialized(initialized_mutex_);
  if (is_initialized_) return Ok();
  log::info(kManagerTarget, "Initializing notification system...");
  auto first = load_notification_settings(*settings_store_);
  // A file that does not load counts as a first launch, just like one without consent. This only
  // chooses a log line; consent itself is not changed.
  if (!first || !first->consent_given)
    log::info(kManagerTarget, "First launch detected, notification consent will be requested by UI");
  auto second = load_notification_settings(*settings_store_);
  // A grant already in the file skips the request. A failed load is treated as no grant, so the
  // permission is requested and the answer recorded.
  if (!(second && second->system_permission_granted)) {
    const bool granted = system_notifier_->request_system_permission();
    {
      // Keeps this write from interleaving with a setter's. It is taken while the initialised lock
      // is held, so code holding update_mutex_ must not call initialize() or is_initialized(), or
      // the two could deadlock.
      std::lock_guard update(update_mutex_);
      TRY(record_notification_permission(*settings_store_, granted));
    }
    if (granted) {
      log::info(kManagerTarget, "System notification permission granted");
    } else {
      log::warn(kManagerTarget, "System notification permission was not granted");
    }
  }
  // Reached after a refused permission too: only a failed record returns early and leaves the flag
  // false for another try.
  is_initialized_ = true;
  log::info(kManagerTarget, "Notification system initialized successfully");
  return Ok();
}

bool NotificationManager::is_initialized() const {
  std::shared_lock lock(initialized_mutex_);
  return is_initialized_;
}

// Shared path of the three single-flag setters. The record function and the member pointer must
// name the same setting, or file and memory would drift apart.
Status NotificationManager::record_then_set(Status (*record)(const NotificationSettingsStore&, bool),
                                            bool NotificationSettings::*field, bool value, const char* line) {
  std::lock_guard update(update_mutex_);
  TRY(record(*settings_store_, value));
  // Taken after the file write, so readers of the settings are not blocked while the disk is busy.
  std::unique_lock lock(settings_mutex_);
  settings_.*field = value;
  // The format text arrives at run time, so fmt::runtime is needed to get past the compile-time
  // format check. A null line means nothing is logged.
  if (line) log::info(kManagerTarget, fmt::runtime(line), value);
  return Ok();
}

Status NotificationManager::update_notification_consent(bool consent) {
  return record_then_set(&record_notification_consent, &NotificationSettings::consent_given, consent,
                         "User consent set to: {}");
}

Result<bool> NotificationManager::request_system_notification_permission() {
  const bool granted = system_notifier_->request_system_permission();
  TRY(record_then_set(&record_notification_permission, &NotificationSettings::system_permission_granted, granted,
                      nullptr));
  return granted;
}

Status NotificationManager::update_manual_dnd_mode(bool enabled) {
  return record_then_set(&record_manual_dnd_mode, &NotificationSettings::manual_dnd_mode, enabled,
                         "Manual DND mode set to: {}");
}

// Replaces the whole record, including consent, permission and the manual switch. A caller
// changing one preference should start from a copy of settings(), or it resets the rest.
Status NotificationManager::update_notification_settings(NotificationSettings settings) {
  log::info(kManagerTarget, "📝 Updating notification settings:");
  log::info(kManagerTarget, "   show_recording_started: {}", settings.notification_preferences.show_recording_started);
  log::info(kManagerTarget, "   show_recording_stopped: {}", settings.notification_preferences.show_recording_stopped);
  for (std::uint64_t minutes : settings.notification_preferences.meeting_reminder_minutes) {
    // Checked before the lock and the save, so one bad entry rejects the whole update: 1440 is
    // accepted, 1441 is refused, and file and memory stay as they were.
    if (minutes > kMaxReminderMinutes) return Err("Meeting reminder cannot be more than 24 hours (1440 minutes)");
  }
  std::lock_guard update(update_mutex_);
  TRY(save_notification_settings(*settings_store_, settings));
  log::info(kManagerTarget, "💾 Settings saved to disk");
  std::unique_lock lock(settings_mutex_);
  settings_ = std::move(settings);
  log::info(kManagerTarget, "✅ Notification settings updated successfully");
  return Ok();
}

bool NotificationManager::check_dnd_active() const {
  std::shared_lock lock(settings_mutex_);
  // The manual switch wins even when respect_do_not_disturb is off, and the desktop is not
  // queried.
  if (settings_.manual_dnd_mode) return true;
  if (settings_.respect_do_not_disturb) return system_notifier_->is_system_dnd_active();
  return false;
}

Status NotificationManager::show_notification_if_allowed(Notification notification) {
  // is_initialized() has released its shared lock by the time initialize() takes the same mutex
  // exclusively; holding it across the call would deadlock.
  if (!is_initialized()) TRY(initialize());
  bool consent, permission, dnd, wanted;
  {
    // All four answers are read under one lock, so a concurrent settings change cannot mix old and
    // new values in one decision.
    std::shared_lock lock(settings_mutex_);
    consent = settings_.consent_given;
    permission = settings_.system_permission_granted;
    dnd = settings_.manual_dnd_mode ||
          (settings_.respect_do_not_disturb && system_notifier_->is_system_dnd_active());
    wanted = preference_for(settings_.notification_preferences, notification.notification_type);
  }
  // Critical overrides do-not-disturb and nothing else. With the manual switch on, a High
  // notification is skipped, while a Critical one is shown if consent, permission and its type's
  // switch are all true.
  const bool skip = !consent || !permission || (dnd && notification.priority != NotificationPriority::Critical) ||
                    !wanted;
  if (skip) {
    log::info(kManagerTarget, "Skipping notification due to settings: {}", notification.title);
    return Ok();
  }
  log::info(kManagerTarget, "Showing notification: {} - {}", notification.title, notification.body);
  return system_notifier_->show_system_notification(std::move(notification));
}

Status NotificationManager::notify_recording_started(std::optional<std::string> meeting_name) {
  bool enabled;
  {
    std::shared_lock lock(settings_mutex_);
    enabled = settings_.notification_preferences.show_recording_started;
  }
  log::info(kManagerTarget, "🔔 Checking notification settings - show_recording_started: {}", enabled);
  // Returns before the gate, so a disabled notification does not trigger initialize(). The gate
  // checks the same switch again, along with consent, permission and do-not-disturb.
  if (!enabled) {
    log::info(kManagerTarget, "🚫 Recording started notification is disabled, skipping");
    return Ok();
  }
  log::info(kManagerTarget, "✅ Recording started notification is enabled, showing notification");
  return show_notification_if_allowed(recording_started_notification(meeting_name));
}

Status NotificationManager::send_test_notification() const {
  Notification n = new_app_notification("This is a test notification to verify the system is working correctly",
                                        notification_type::Test{});
  n.priority = NotificationPriority::Normal;
  n.timeout = notification_timeout::Seconds{{kShortTimeoutSeconds}};
  return system_notifier_->show_system_notification(std::move(n));
}

Status NotificationManager::clear_notifications() const { return system_notifier_->clear_notifications(); }

NotificationSettings NotificationManager::settings() const {
  std::shared_lock lock(settings_mutex_);
  // The copy is made before the lock is released, so the caller holds a consistent snapshot that
  // later setters do not alter.
  return settings_;
}

}  // namespace quorvel::notifications
