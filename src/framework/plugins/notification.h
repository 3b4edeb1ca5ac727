// The notification plugin: system notifications built from the application
// handle and shown by the desktop's notification service.
//
//   TRY(plugins::notification(app).title("Quorvel").body(text).show());
//
// The plugin keeps what it showed (the page's and the program's own) until
// the service says it was closed: the page lists it (get_active), closes it
// (cancel, remove_active), registers the buttons a notification may carry
// (register_action_types, then "actionTypeId" when notifying), and hears
// through its channels (register_listener) of each notification shown
// ("notification") and each button pressed ("actionPerformed"). Every
// notification is shown at once, so none is ever pending.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "platform/notifier.h"

namespace quorvel::framework::plugins {

inline constexpr const char* kNotificationPluginName = "notification";

// Without `notifier`, the session bus's notification service.
Plugin notification_plugin(std::shared_ptr<platform::Notifier> notifier = nullptr);

struct NotificationPluginState;

class NotificationBuilder {
 public:
  explicit NotificationBuilder(std::shared_ptr<const NotificationPluginState> plugin) : plugin_(std::move(plugin)) {}
  NotificationBuilder& title(std::string text);
  NotificationBuilder& body(std::string text);
  // Fails with the notification service's error.
  Status show() const;

 private:
  std::shared_ptr<const NotificationPluginState> plugin_;  // null: the plugin is not registered
  platform::DesktopNotification notification_;
};

NotificationBuilder notification(const AppHandle& app);

}  // namespace quorvel::framework::plugins
