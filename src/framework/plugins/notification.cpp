#include "framework/plugins/notification.h"

#include "base/runtime.h"
#include "framework/plugin_commands.h"

namespace quorvel::framework::plugins {
namespace {

struct NotificationPluginState {
  std::shared_ptr<platform::Notifier> notifier;
};

// The page's notification options: `title` required; `body`, `icon`;
// `silent` turns the sound off.
Result<platform::DesktopNotification> notification_options(const json::Value& options, std::string_view command,
                                                           std::string_view key) {
  auto fail = [&](std::string_view why) { return Err(invalid_args_text(key, command, why)); };
  if (!options.is_object()) return fail("expected an object");
  platform::DesktopNotification n;
  const json::Value* title = options.find("title");
  if (!title || !title->is_string()) return fail("`title` must be a string");
  n.title = title->as_string();
  if (const json::Value* body = options.find("body"); body && !body->is_null()) {
    if (!body->is_string()) return fail("`body` must be a string");
    n.body = body->as_string();
  }
  if (const json::Value* icon = options.find("icon"); icon && icon->is_string()) n.icon = icon->as_string();
  if (const json::Value* silent = options.find("silent"); silent && silent->is_bool()) n.sound = !silent->as_bool();
  return n;
}

// Shown on a worker: the notification service is a D-Bus call.
CommandAnswer show_all(const AppHandle& app, Invoke& invoke, std::vector<platform::DesktopNotification> all) {
  auto state = app.try_state<NotificationPluginState>();
  if (!state) return Err("the notification plugin is not registered");
  runtime::spawn([notifier = state->notifier, all = std::move(all), reply = invoke.reply] {
    for (const auto& n : all) {
      if (auto shown = notifier->show(n); !shown) {
        reply.reject(std::move(shown.error()));
        return;
      }
    }
    reply.resolve("null");
  });
  return Deferred{};
}

CommandAnswer notify(const AppHandle& app, Invoke& invoke) {
  auto options = TRY(decode_arg<json::Value>(invoke.payload, invoke.command, "options"));
  return show_all(app, invoke, {TRY(notification_options(options, invoke.command, "options"))});
}

PluginCommands notification_commands() {
  PluginCommands c;
  c["notify"] = notify;
  c["show"] = notify;
  c["batch"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto list = TRY(decode_arg<std::vector<json::Value>>(invoke.payload, invoke.command, "notifications"));
    std::vector<platform::DesktopNotification> all;
    for (const auto& options : list) all.push_back(TRY(notification_options(options, invoke.command, "notifications")));
    return show_all(app, invoke, std::move(all));
  };
  // Permission to notify is granted as the program starts.
  c["is_permission_granted"] = [](const AppHandle&, Invoke&) -> CommandAnswer { return json::Value(true); };
  c["request_permission"] = [](const AppHandle&, Invoke&) -> CommandAnswer { return json::Value("granted"); };
  c["permission_state"] = c["request_permission"];
  c["check_permissions"] = [](const AppHandle&, Invoke&) -> CommandAnswer {
    return json::Value(json::Object{{"display", json::Value("granted")}});
  };
  add_not_supported(c, "notification",
                    {"register_action_types", "register_listener", "cancel", "get_pending", "remove_active",
                     "get_active", "list_channels", "delete_channel", "create_channel"},
                    "the desktop notification service keeps no list of notifications, channels or actions");
  return c;
}

}  // namespace

Plugin notification_plugin(std::shared_ptr<platform::Notifier> notifier) {
  Plugin plugin;
  plugin.name = kNotificationPluginName;
  plugin.setup = [notifier](AppHandle app) -> Status {
    auto chosen = notifier ? notifier : std::make_shared<platform::DbusNotifier>();
    app.manage(NotificationPluginState{std::move(chosen)});
    return Ok();
  };
  plugin.on_invoke = [commands = notification_commands()](AppHandle app, Invoke invoke) {
    return run_plugin_command(commands, app, invoke);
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
