/*
 * Carries out the notification commands on one shared manager, kept in a slot that may still be
 * empty. Many of them go through with_manager, which holds the slot's read lock during the call
 * and turns an empty slot into an error. A new manager is built without the lock and then offered
 * to store_if_empty, which keeps one that is already there. The notices that a recording started
 * or stopped also work without a manager: they consult the settings file and go straight to the
 * plugin.
 */
#include "notifications/commands.h"

#include <mutex>

#include "base/debug_quote.h"
#include "base/format.h"
#include "base/log.h"
#include "framework/plugins/notification.h"

namespace quorvel::notifications {
namespace {

constexpr std::string_view kCommandsTarget = "app_lib::notifications::commands";
constexpr const char* kNotInitialized = "Notification manager not initialized";

// Why there is no manager, when the settings file tells: a manager is not
// made on a file that cannot be read as a file.
std::string not_initialized_text() {
  // An unknown config folder, or a settings file without a problem, gives the bare text. Otherwise
  // the problem follows it after a colon.
  auto folder = platform::system_paths().config_dir();
  if (!folder) return kNotInitialized;
  auto problem = notification_settings_file_problem({*folder / kNotificationSettingsFile});
  return problem ? quorvel::format("{}: {}", kNotInitialized, *problem) : std::string(kNotInitialized);
}

// Runs `body` on the slot's manager under the read lock, or fails on an
// empty slot.
template <class Body>
auto with_manager(NotificationManagerSlotRef slot, Body body) -> decltype(body(std::declval<NotificationManager&>())) {
  // Held until the body returns, so store_if_empty cannot change the slot meanwhile. For the same
  // reason the body must not lock this mutex again, or it could wait for itself.
  std::shared_lock lock(slot.mutex);
  // The return type is the body's, so each body has to return a type that an Err converts to.
  if (!slot.manager) return Err(not_initialized_text());
  return body(*slot.manager);
}

// The answer may be out of date as soon as the lock is released, so callers check again under a
// lock before they use or store a manager.
bool slot_filled(NotificationManagerSlotRef slot) {
  std::shared_lock lock(slot.mutex);
  return slot.manager != nullptr;
}

// Stores `made` unless another task stored one meanwhile, which is kept.
// True when `made` went in.
bool store_if_empty(NotificationManagerSlotRef slot, std::shared_ptr<NotificationManager>& made) {
  // The check and the store share one write lock. With two locks, two tasks that each built a
  // manager could both find the slot empty, and the second would replace a manager already in use.
  std::unique_lock lock(slot.mutex);
  // The caller's pointer is left as it was, and its manager goes away with it unless someone else
  // holds it.
  if (slot.manager) return false;
  slot.manager = std::move(made);
  return true;
}

// Straight through the plugin, past every gate: for when there is no manager.
Status show_fallback_notification(const framework::AppHandle& app, const std::string& body) {
  log::info(kCommandsTarget, "Showing fallback notification through the notification plugin directly: {} - {}",
            kProductName, body);
  auto shown = framework::plugins::notification(app).title(std::string(kProductName)).body(body).show();
  if (!shown) {
    log::error(kCommandsTarget, "Failed to show fallback notification: {}", shown.error());
    return Errf("Failed to show notification: {}", shown.error());
  }
  log::info(kCommandsTarget, "Successfully showed fallback notification: {}", kProductName);
  return Ok();
}

}  // namespace

Result<std::shared_ptr<NotificationManager>> initialize_notification_manager(const framework::AppHandle& app,
                                                                             const platform::Paths& paths) {
  log::info(kCommandsTarget, "Initializing notification manager...");
  auto manager = TRY(new_notification_manager(app, paths));
  // A manager whose initialize() failed is not returned, so callers have none to store. The slot
  // itself is not touched here; filling it is up to the caller.
  TRY(manager->initialize());
  log::info(kCommandsTarget, "Notification manager initialized successfully");
  return manager;
}

Status initialize_notification_manager_manually(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                                const platform::Paths& paths) {
  log::info(kCommandsTarget, "Manual initialization of notification manager requested");
  // A filled slot counts as success, so the command can be repeated without building a second
  // manager.
  if (slot_filled(slot)) return Ok();
  // Runs without the slot's lock, so other commands need not wait while the manager is being
  // built.
  auto made = initialize_notification_manager(app, paths);
  if (!made) {
    log::error(kCommandsTarget, "Failed to initialize notification manager manually: {}", made.error());
    return Errf("Failed to initialize notification manager: {}", made.error());
  }
  // Losing the race is a success too, since the slot holds a manager either way.
  if (store_if_empty(slot, *made)) {
    log::info(kCommandsTarget, "Notification manager initialized successfully via manual command");
  } else {
    log::info(kCommandsTarget, "Notification manager was stored meanwhile; keeping it");
  }
  return Ok();
}

// Tries three ways in turn: the stored manager, one built now, and the plugin without a manager.
// Failing to build a manager is therefore only logged.
Status show_recording_started_notification(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                           std::optional<std::string> meeting_name, const platform::Paths& paths) {
  log::info(kCommandsTarget, "Attempting to show recording started notification for meeting: {}",
            debug_optional(meeting_name));
  {
    // The inner block releases the read lock before a manager is built. store_if_empty takes the
    // write lock on the same mutex and would wait forever if this thread still held it.
    std::shared_lock lock(slot.mutex);
    if (slot.manager) {
      log::info(kCommandsTarget, "Notification manager found, showing recording started notification");
      // The name is moved only on a path that returns at once, so the later ways still find it
      // intact.
      return slot.manager->notify_recording_started(std::move(meeting_name));
    }
  }
  log::info(kCommandsTarget, "Notification manager not initialized, initializing now...");
  auto made = initialize_notification_manager(app, paths);
  if (made) {
    // The result does not matter here: whichever manager the slot now holds shows the
    // notification.
    store_if_empty(slot, *made);
    log::info(kCommandsTarget, "Notification manager initialized, showing notification...");
    std::shared_lock lock(slot.mutex);
    // Goes through the slot, because made no longer holds the manager once it has been moved in.
    return slot.manager->notify_recording_started(std::move(meeting_name));
  }
  log::error(kCommandsTarget, "Failed to initialize notification manager: {}", made.error());

  // No manager: the file alone decides, and only on the notification's own
  // preference.
  auto store = TRY(notification_settings_path(paths));
  auto loaded = load_notification_settings(store);
  // Settings that cannot be loaded count as the defaults, so a broken file does not by itself
  // suppress the notification.
  const NotificationSettings settings = loaded ? std::move(*loaded) : default_notification_settings();
  if (!settings.notification_preferences.show_recording_started) {
    log::info(kCommandsTarget, "Recording started notification is disabled in settings, skipping fallback");
    return Ok();
  }
  return show_fallback_notification(app, recording_started_body(meeting_name));
}

// The manager's version of the stop notice. Its priority and its timeout of three seconds replace
// what new_app_notification set.
Notification recording_stopped_notification() {
  Notification n = new_app_notification("Recording has been stopped and saved", notification_type::RecordingStopped{});
  n.priority = NotificationPriority::Normal;
  n.timeout = notification_timeout::Seconds{{3}};
  return n;
}

// Unlike the start notice, this one does not build a manager when the slot is empty, but goes
// directly to the settings file and the plugin.
Status show_recording_stopped_notification(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                           const platform::Paths& paths) {
  {
    std::shared_lock lock(slot.mutex);
    if (slot.manager) {
      // A preference that is switched off is a success with nothing shown, as it is in the
      // fallback below.
      if (!slot.manager->settings().notification_preferences.show_recording_stopped) return Ok();
      return slot.manager->show_notification_if_allowed(recording_stopped_notification());
    }
  }
  log::info(kCommandsTarget, "Notification manager not initialized for stop notification, using fallback...");
  auto store = TRY(notification_settings_path(paths));
  auto loaded = load_notification_settings(store);
  const NotificationSettings settings = loaded ? std::move(*loaded) : default_notification_settings();
  if (!settings.notification_preferences.show_recording_stopped) {
    log::info(kCommandsTarget, "Recording stopped notification is disabled in settings, skipping fallback");
    return Ok();
  }
  // The fallback takes only a text, so the priority and timeout of recording_stopped_notification
  // do not apply here.
  return show_fallback_notification(app, "Recording has stopped");
}

Result<json::Value> get_notification_stats(NotificationManagerSlotRef slot) {
  return with_manager(slot, [](NotificationManager& m) -> Result<json::Value> {
    // One copy serves all the fields taken from the settings, so they describe the same moment.
    const NotificationSettings s = m.settings();
    NotificationStats stats;
    stats.consent_given = s.consent_given;
    stats.system_permission_granted = s.system_permission_granted;
    stats.manual_dnd_active = s.manual_dnd_mode;
    // Asked of the system at the time of the call, whereas the manual mode above comes from the
    // settings.
    stats.system_dnd_active = m.system_notifier().is_system_dnd_active();
    // Follows the preference for the start notice alone; the one for the stop notice has no part
    // in this figure.
    stats.recording_notifications_enabled = s.notification_preferences.show_recording_started;
    stats.meeting_reminders_enabled = s.notification_preferences.show_meeting_reminders;
    return notification_stats_to_value(stats);
  });
}

// Supplies the system's paths. The variant ending in _with does the same work on paths that the
// caller chooses.
Status initialize_notification_manager_manual(framework::AppHandle app, NotificationManagerSlotRef slot) {
  return initialize_notification_manager_manual_with(app, slot, platform::system_paths());
}

Status initialize_notification_manager_manual_with(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                                   const platform::Paths& paths) {
  return initialize_notification_manager_manually(app, slot, paths);
}

// An empty slot is an answer here and not an error, so this takes the lock itself instead of using
// with_manager. A stored manager that is not initialized gives false as well.
bool is_notification_system_ready(NotificationManagerSlotRef slot) {
  std::shared_lock lock(slot.mutex);
  return slot.manager && slot.manager->is_initialized();
}

Status set_notification_consent(NotificationManagerSlotRef slot, bool consent) {
  log::info(kCommandsTarget, "Setting notification consent: {}", consent);
  // The body may capture by reference, because with_manager runs it before returning and does not
  // keep it.
  return with_manager(slot, [&](NotificationManager& m) -> Status {
    if (auto done = m.update_notification_consent(consent); !done) return Errf("Failed to set consent: {}", done.error());
    return Ok();
  });
}

Status set_manual_dnd(NotificationManagerSlotRef slot, bool enabled) {
  log::info(kCommandsTarget, "Setting manual DND mode: {}", enabled);
  return with_manager(slot, [&](NotificationManager& m) -> Status {
    if (auto done = m.update_manual_dnd_mode(enabled); !done) return Errf("Failed to set manual DND: {}", done.error());
    return Ok();
  });
}

// Asks the system notifier alone, while is_dnd_active leaves the verdict to the manager's own
// check.
Result<bool> get_system_dnd_status(NotificationManagerSlotRef slot) {
  return with_manager(slot, [](NotificationManager& m) -> Result<bool> { return m.system_notifier().is_system_dnd_active(); });
}

Result<bool> is_dnd_active(NotificationManagerSlotRef slot) {
  return with_manager(slot, [](NotificationManager& m) -> Result<bool> { return m.check_dnd_active(); });
}

Result<bool> request_notification_permission(NotificationManagerSlotRef slot) {
  log::info(kCommandsTarget, "Requesting notification permission");
  return with_manager(slot, [](NotificationManager& m) -> Result<bool> {
    auto granted = m.request_system_notification_permission();
    if (!granted) return Errf("Failed to request permission: {}", granted.error());
    // A false answer is passed on as a value; only a request that itself failed becomes an error.
    return *granted;
  });
}

Status show_notification(NotificationManagerSlotRef slot, Notification notification) {
  // Logged before the body moves the notification into the manager, while the title is still there
  // to read. On an empty slot the log line appears although the command then fails.
  log::info(kCommandsTarget, "Showing custom notification: {}", notification.title);
  return with_manager(slot, [&](NotificationManager& m) -> Status {
    if (auto shown = m.show_notification_if_allowed(std::move(notification)); !shown)
      return Errf("Failed to show notification: {}", shown.error());
    return Ok();
  });
}

Status notify_meeting_started(NotificationManagerSlotRef slot, std::string title) {
  // The title is put in quotation marks: Standup gives the body "Standup" started — record it?
  Notification prompt = new_notification("Meeting started", "\"" + title + "\" started \u2014 record it?",
                                         notification_type::MeetingReminder{{0}});
  prompt.priority = NotificationPriority::High;
  log::info(kCommandsTarget, "Showing meeting-started prompt for '{}'", title);
  return with_manager(slot, [&](NotificationManager& m) -> Status {
    if (auto shown = m.show_notification_if_allowed(std::move(prompt)); !shown)
      return Errf("Failed to show meeting-started notification: {}", shown.error());
    return Ok();
  });
}

Status show_test_notification(NotificationManagerSlotRef slot) {
  log::info(kCommandsTarget, "Showing test notification");
  return with_manager(slot, [](NotificationManager& m) -> Status {
    if (auto shown = m.send_test_notification(); !shown)
      return Errf("Failed to show test notification: {}", shown.error());
    return Ok();
  });
}

Status test_notification_with_auto_consent(framework::AppHandle app, NotificationManagerSlotRef slot) {
  return test_notification_with_auto_consent_with(app, slot, platform::system_paths());
}

// Fills the slot if need be, then sets consent, asks for permission and sends the test, in that
// order and under one read lock.
Status test_notification_with_auto_consent_with(const framework::AppHandle& app, NotificationManagerSlotRef slot,
                                                const platform::Paths& paths) {
  log::info(kCommandsTarget, "Testing notification with automatic consent");
  // Must come before the read lock below, since storing a manager takes the write lock on the same
  // mutex.
  if (!slot_filled(slot)) {
    if (auto made = initialize_notification_manager_manually(app, slot, paths); !made)
      return Errf("Failed to initialize manager: {}", made.error());
  }
  std::shared_lock lock(slot.mutex);
  // Tested again because the lock was free between filling the slot and this point.
  if (!slot.manager) return Err("Manager still not initialized");
  // The manager is called directly from here on. The commands for consent and permission would
  // lock the slot's mutex a second time on this thread.
  NotificationManager& m = *slot.manager;
  // A failure to set consent or to obtain permission is logged and does not stop the test; the
  // result of sending it decides what the caller gets.
  if (auto done = m.update_notification_consent(true); !done)
    log::error(kCommandsTarget, "Failed to set consent: {}", done.error());
  if (auto done = m.request_system_notification_permission(); !done)
    log::error(kCommandsTarget, "Failed to request permission: {}", done.error());
  if (auto shown = m.send_test_notification(); !shown) return Errf("Failed to show test notification: {}", shown.error());
  return Ok();
}

Status clear_notifications(NotificationManagerSlotRef slot) {
  log::info(kCommandsTarget, "Clearing all notifications");
  // The manager's own error goes out unchanged, without the prefix that the neighbouring commands
  // add.
  return with_manager(slot, [](NotificationManager& m) -> Status { return m.clear_notifications(); });
}

Status set_notification_settings(NotificationManagerSlotRef slot, NotificationSettings settings) {
  log::info(kCommandsTarget, "Setting notification settings");
  // On an empty slot the body does not run, so the new settings are dropped and the caller gets
  // the not-initialized error.
  return with_manager(slot, [&](NotificationManager& m) -> Status {
    if (auto done = m.update_notification_settings(std::move(settings)); !done)
      return Errf("Failed to update settings: {}", done.error());
    return Ok();
  });
}

Result<NotificationSettings> get_notification_settings(NotificationManagerSlotRef slot) {
  log::info(kCommandsTarget, "Getting notification settings");
  // The settings leave by value, so the caller may go on using them after the read lock is
  // released.
  return with_manager(slot, [](NotificationManager& m) -> Result<NotificationSettings> { return m.settings(); });
}

}  // namespace quorvel::notifications
