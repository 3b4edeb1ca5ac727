// The notification plugin: system notifications built from the application
// handle and shown by the desktop's notification service.
//
//   TRY(plugins::notification(app).title("Quorvel").body(text).show());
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

class NotificationBuilder {
 public:
  explicit NotificationBuilder(std::shared_ptr<platform::Notifier> notifier)
      : notifier_(std::move(notifier)) {}
  NotificationBuilder& title(std::string text);
  NotificationBuilder& body(std::string text);
  // Fails with the notification service's error.
  Status show() const;

 private:
  std::shared_ptr<platform::Notifier> notifier_;  // null: the plugin is not registered
  platform::DesktopNotification notification_;
};

NotificationBuilder notification(const AppHandle& app);

}  // namespace quorvel::framework::plugins
