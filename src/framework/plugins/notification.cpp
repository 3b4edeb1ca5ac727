#include "framework/plugins/notification.h"

namespace quorvel::framework::plugins {
namespace {

struct NotificationPluginState {
  std::shared_ptr<platform::Notifier> notifier;
};

}  // namespace

Plugin notification_plugin(std::shared_ptr<platform::Notifier> notifier) {
  Plugin plugin;
  plugin.name = kNotificationPluginName;
  plugin.setup = [notifier](AppHandle app) -> Status {
    auto chosen = notifier ? notifier : std::make_shared<platform::DbusNotifier>();
    app.manage(NotificationPluginState{std::move(chosen)});
    return Ok();
  };
  // Permission to notify is granted as the program starts.
  plugin.on_invoke = [](AppHandle, Invoke invoke) {
    if (invoke.command != "is_permission_granted") return false;
    invoke.reply.resolve("true");
    return true;
  };
  return plugin;
}

NotificationBuilder notification(const AppHandle& app) {
  auto state = app.try_state<NotificationPluginState>();
  return NotificationBuilder(state ? state->notifier : nullptr);
}

NotificationBuilder& NotificationBuilder::title(std::string text) {
  notification_.title = std::move(text);
  return *this;
}

NotificationBuilder& NotificationBuilder::body(std::string text) {
  notification_.body = std::move(text);
  return *this;
}

Status NotificationBuilder::show() const {
  if (!notifier_) return Err("the notification plugin is not registered");
  return notifier_->show(notification_);
}

}  // namespace quorvel::framework::plugins
