// The one place that hands notifications to the framework's notification
// plugin. Only the title and the body reach the desktop.
#pragma once

#include "base/result.h"
#include "framework/app.h"
#include "framework/plugins/notification.h"
#include "notifications/notification_records.h"

namespace quorvel::notifications {

class SystemNotifier {
 public:
  // Looks the plugin up once: it is registered at start and never replaced,
  // and holding the plugin rather than the handle keeps the manager from
  // owning the application that owns it.
  explicit SystemNotifier(const framework::AppHandle& app);

  // Fails with "Failed to show notification: {}" and the plugin's error.
  Status show_system_notification(Notification notification) const;
  // Desktops here show notifications without asking: always true.
  bool request_system_permission() const;
  // The desktop's own do-not-disturb state is not detected: always false.
  bool is_system_dnd_active() const { return false; }
  // Logs the request; notifications already shown stay.
  Status clear_notifications() const;

 private:
  framework::plugins::NotificationBuilder plugin_;
};

}  // namespace quorvel::notifications
