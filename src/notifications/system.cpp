/*
 * Passes a notification's title and body to the framework's plugin and turns the plugin's failure
 * into a Status, with log lines on both outcomes. The constructor fetches the plugin's builder
 * once, and each show starts from it. Permission and clearing requests do not reach the plugin.
 */
#include "notifications/system.h"

#include "base/log.h"

namespace quorvel::notifications {
namespace {
constexpr std::string_view kSystemTarget = "app_lib::notifications::system";
}  // namespace

SystemNotifier::SystemNotifier(const framework::AppHandle& app) : plugin_(framework::plugins::notification(app)) {}

Status SystemNotifier::show_system_notification(Notification notification) const {
  log::info(kSystemTarget, "Attempting to show notification: {}", notification.title);
  log::info(kSystemTarget, "Showing notification through the notification plugin: {}", notification.title);
  // The method is const and the builder is filled in per notification, so each call works on its
  // own copy of plugin_.
  framework::plugins::NotificationBuilder builder = plugin_;
  // The title is not moved, because the log line after a success still reads it; the body is not
  // used again.
  auto shown = builder.title(notification.title).body(std::move(notification.body)).show();
  if (!shown) {
    log::error(kSystemTarget, "Notification plugin failed to show the notification: {}", shown.error());
    return Errf("Failed to show notification: {}", shown.error());
  }
  log::info(kSystemTarget, "Notification plugin showed the notification: {}", notification.title);
  return Ok();
}

bool SystemNotifier::request_system_permission() const {
  log::info(kSystemTarget, "Requesting notification permission");
  log::info(kSystemTarget, "Notification permission is granted automatically for desktop applications");
  return true;
}

Status SystemNotifier::clear_notifications() const {
  log::info(kSystemTarget, "Clearing all notifications");
  return Ok();
}

}  // namespace quorvel::notifications
