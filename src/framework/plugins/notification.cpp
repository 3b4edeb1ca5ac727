/*
 * Shows desktop notifications for pages and for the program, and tells pages what became of them.
 * Page options become a Request, which show_one sends to the notifier on a worker and records in a
 * shared registry; NotificationBuilder reaches show_one directly on its caller's thread. Events
 * from the notifier come back through on_service_event, which finds the record by service id and
 * emits to the channels that pages registered. Registry access goes through its one mutex, which
 * is released before the notifier is called or an event emitted. Setup must manage the state
 * before it sets the listener.
 */
#include "framework/plugins/notification.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "framework/plugin_commands.h"

namespace quorvel::framework::plugins {

namespace {

constexpr std::string_view kNotificationPluginTarget = "quorvel::framework::notification";
// Notifications a service never reports closed are forgotten beyond this.
constexpr std::size_t kMaxKeptNotifications = 256;
// Channels per event: the page cannot take a listener back.
constexpr std::size_t kMaxListenersPerEvent = 16;
// The two events a page can listen to; register_listener refuses other names, which bounds the
// listener map to two keys.
constexpr std::string_view kShownEvent = "notification";
constexpr std::string_view kActionEvent = "actionPerformed";

}  // namespace

// One notification on the screen: the page's id, the service's, and what
// get_active answers for it.
struct ShownNotification {
  // Pages list and close by `id`, while the notifier's events and close() use `service_id`; this
  // record is the only link between the two.
  std::int32_t id = 0;
  std::uint32_t service_id = 0;
  // Already contains the id. The same value is the payload of the "notification" event and the
  // `notification` member of "actionPerformed".
  json::Value active;
};

// The mutex guards all the fields below. It is not recursive, and tell_listeners takes it, so it
// must be released before calling that.
struct NotificationRegistry {
  std::mutex mutex;
  std::deque<ShownNotification> shown;  // oldest first
  // Looked up when a notification is shown, not when its options are parsed.
  std::map<std::string, std::vector<platform::NotificationAction>, std::less<>> action_types;
  std::map<std::string, std::vector<std::string>, std::less<>> listeners;  // event: channels
  // The last id handed out, so the first generated one is 1.
  std::int32_t next_id = 0;
};

// Moved into the app's state by setup. The registry sits behind a pointer because a std::mutex
// cannot be moved.
struct NotificationPluginState {
  std::shared_ptr<platform::Notifier> notifier;
  std::shared_ptr<NotificationRegistry> registry = std::make_shared<NotificationRegistry>();
  // Weak, because the app owns this state: a strong handle here would keep the app alive through
  // itself.
  WeakAppHandle app{std::weak_ptr<AppCore>()};
};

namespace {

// A notification as a page or the program asks for it.
struct Request {
  platform::DesktopNotification shown;
  // Empty when the caller named no id; show_one then picks one.
  std::optional<std::int32_t> id;
  std::optional<std::string> action_type;
  json::Object active;  // the ActiveNotification fields but the id
};

// Sends `payload` on every channel the page registered for `event`.
void tell_listeners(const NotificationPluginState& state, std::string_view event, const json::Value& payload) {
  // Once the app is gone there is nobody to tell, and the event is dropped.
  auto app = state.app.lock();
  if (!app) return;
  std::vector<std::string> channels;
  {
    // The channels are copied so that the lock is not held while emitting, and a registration made
    // meanwhile does not disturb the loop.
    std::lock_guard lock(state.registry->mutex);
    auto it = state.registry->listeners.find(event);
    if (it != state.registry->listeners.end()) channels = it->second;
  }
  for (const auto& channel : channels) (void)app->emit_value(channel, payload);
}

// Shows one notification and keeps it while it is on the screen.
Status show_one(const NotificationPluginState& state, Request request) {
  NotificationRegistry& r = *state.registry;
  {
    std::lock_guard lock(r.mutex);
    if (!request.id) {
      // The next id no notification on the screen has.
      auto taken = [&](std::int32_t id) {
        // Ids given by pages share this range with generated ones, so a candidate must be compared
        // with what is on the screen.
        return std::any_of(r.shown.begin(), r.shown.end(), [&](const ShownNotification& s) { return s.id == id; });
      };
      // With ids 1 and 2 on the screen and next_id 0, this tries 1 and 2 and settles on 3. After
      // INT32_MAX it starts again at 1, so generated ids are positive. It ends because at most
      // kMaxKeptNotifications ids can be taken. The counter advances under the lock, so two shows
      // running at once do not draw the same number.
      do {
        r.next_id = r.next_id == INT32_MAX ? 1 : r.next_id + 1;
      } while (taken(r.next_id));
      request.id = r.next_id;
    }
    // The same id again takes the place of the one on the screen.
    for (const auto& s : r.shown)
      if (s.id == *request.id) request.shown.replaces = s.service_id;
    // An unregistered type costs the notification its buttons but does not stop it from being
    // shown.
    if (request.action_type) {
      auto type = r.action_types.find(*request.action_type);
      if (type != r.action_types.end()) {
        request.shown.actions = type->second;
      } else {
        log::warn(kNotificationPluginTarget, "Notification action type '{}' is not registered; shown without actions",
                  *request.action_type);
      }
    }
  }
  // Called without the lock, as it may wait on the service while on_service_event needs the
  // registry. A failure returns here, before anything is recorded or any listener told.
  const std::uint32_t service_id = TRY(state.notifier->show(request.shown));
  // The id goes in only now because it may have been chosen above.
  request.active.insert_or_assign("id", json::Value(*request.id));
  json::Value active(std::move(request.active));
  // Only what reached the screen can be listed and closed.
  if (service_id != 0) {
    std::lock_guard lock(r.mutex);
    // Removes the entry this one replaces, and also one whose service id has been given out again,
    // so that both kinds of id stay unique in `shown`. Showing page id 5 twice leaves one entry,
    // moved to the newest end.
    std::erase_if(r.shown, [&](const ShownNotification& s) { return s.id == *request.id || s.service_id == service_id; });
    r.shown.push_back({*request.id, service_id, active});
    // The 257th entry pushes out the oldest; later events for that one are ignored, and cancel no
    // longer finds it.
    if (r.shown.size() > kMaxKeptNotifications) r.shown.pop_front();
  }
  // Also sent when the service id is 0, though such a notification is not recorded.
  tell_listeners(state, kShownEvent, active);
  return Ok();
}

// What the service reports, on the notifier's thread.
void on_service_event(const NotificationPluginState& state, const platform::NotifierEvent& event) {
  // Filled under the lock and sent after it, since tell_listeners locks the same mutex.
  std::optional<json::Value> pressed;
  {
    std::lock_guard lock(state.registry->mutex);
    auto& shown = state.registry->shown;
    auto it = std::find_if(shown.begin(), shown.end(), [&](const ShownNotification& s) { return s.service_id == event.id; });
    // Reports for ids not recorded here are ignored, among them closings that close_shown has
    // already taken off the list.
    if (it == shown.end()) return;
    // Only a closing removes the entry; after a pressed action it stays listed until the service
    // reports it closed.
    if (event.kind == platform::NotifierEvent::Kind::kClosed) {
      shown.erase(it);
      return;
    }
    pressed = json::Value(json::Object{{"actionId", json::Value(event.action)}, {"notification", it->active}});
  }
  tell_listeners(state, kActionEvent, *pressed);
}

// The shared pointer lets a worker keep the state after the command has returned.
Result<std::shared_ptr<NotificationPluginState>> plugin_state(const AppHandle& app) {
  auto state = app.try_state<NotificationPluginState>();
  if (!state) return Err("the notification plugin is not registered");
  return state;
}

// An optional member of the page's options of one JSON kind.
Result<const json::Value*> member_of(const json::Value& options, std::string_view name, bool (json::Value::*kind)() const,
                                     std::string_view command, std::string_view key, std::string_view expected) {
  // Absent and null both give a null pointer without an error. The result points into `options`
  // and is valid only as long as that value. `name` is the member looked up, `key` the command
  // argument named in the error.
  const json::Value* v = options.find(name);
  if (!v || v->is_null()) return nullptr;
  if (!(v->*kind)()) return Err(invalid_args_text(key, command, quorvel::format("`{}` must be {}", name, expected)));
  return v;
}

// The page's notification options: `title` required; `id` (32 bits),
// `body`, `icon`, `actionTypeId`, `group`, `groupSummary`, `sound`,
// `extra`, `attachments`, `schedule` kept for get_active; `silent` turns
// the sound off.
Result<Request> notification_options(const json::Value& options, std::string_view command, std::string_view key) {
  auto fail = [&](std::string_view why) { return Err(invalid_args_text(key, command, why)); };
  if (!options.is_object()) return fail("expected an object");
  // Fills two things side by side: `shown`, which goes to the notifier, and `active`, which
  // get_active hands back to the page.
  Request r;
  const json::Value* title = options.find("title");
  if (!title || !title->is_string()) return fail("`title` must be a string");
  r.shown.title = title->as_string();
  r.active.insert_or_assign("title", *title);
  if (const json::Value* id = TRY(member_of(options, "id", &json::Value::is_i64, command, key, "a 32-bit integer"))) {
    // is_i64 lets 3000000000 through, but INT32_MAX is 2147483647; refusing it here keeps the cast
    // below exact.
    if (id->as_i64() < INT32_MIN || id->as_i64() > INT32_MAX) return fail("`id` must be a 32-bit integer");
    r.id = static_cast<std::int32_t>(id->as_i64());
  }
  if (const json::Value* body = TRY(member_of(options, "body", &json::Value::is_string, command, key, "a string"))) {
    r.shown.body = body->as_string();
    r.active.insert_or_assign("body", *body);
  }
  // Unlike the members read through member_of, an `icon` or `silent` of another type is passed
  // over without an error.
  if (const json::Value* icon = options.find("icon"); icon && icon->is_string()) r.shown.icon = icon->as_string();
  if (const json::Value* silent = options.find("silent"); silent && silent->is_bool()) r.shown.sound = !silent->as_bool();
  if (const json::Value* type =
          TRY(member_of(options, "actionTypeId", &json::Value::is_string, command, key, "a string"))) {
    r.action_type = type->as_string();
    r.active.insert_or_assign("actionTypeId", *type);
  }
  for (const char* name : {"group", "sound"})
    if (const json::Value* v = TRY(member_of(options, name, &json::Value::is_string, command, key, "a string")))
      r.active.insert_or_assign(name, *v);
  // groupSummary, extra, attachments and data are filled in even when the page left them out, so
  // an active notification has them in any case; body, group, sound and schedule appear only when
  // given.
  const json::Value* summary = TRY(member_of(options, "groupSummary", &json::Value::is_bool, command, key, "a boolean"));
  r.active.insert_or_assign("groupSummary", summary ? *summary : json::Value(false));
  const json::Value* extra = TRY(member_of(options, "extra", &json::Value::is_object, command, key, "an object"));
  r.active.insert_or_assign("extra", extra ? *extra : json::Value(json::Object{}));
  const json::Value* attachments =
      TRY(member_of(options, "attachments", &json::Value::is_array, command, key, "a list"));
  r.active.insert_or_assign("attachments", attachments ? *attachments : json::Value(json::Array{}));
  if (const json::Value* schedule = options.find("schedule"); schedule && !schedule->is_null())
    r.active.insert_or_assign("schedule", *schedule);
  r.active.insert_or_assign("data", json::Value(json::Object{}));
  return r;
}

// Shown on a worker: the notification service is a D-Bus call.
CommandAnswer show_all(const AppHandle& app, Invoke& invoke, std::vector<Request> all) {
  // Fetched before the worker starts, so a missing plugin is refused at once.
  auto state = TRY(plugin_state(app));
  runtime::spawn([state, all = std::move(all), reply = invoke.reply]() mutable {
    // Shown one after another in the given order. The first failure rejects the call and leaves
    // the rest unshown, while those before it stay on the screen.
    for (auto& request : all) {
      if (auto shown = show_one(*state, std::move(request)); !shown) {
        reply.reject(std::move(shown.error()));
        return;
      }
    }
    reply.resolve("null");
  });
  return Deferred{};
}

// A batch of one, so single and batch notifications share the same path and reply.
CommandAnswer notify(const AppHandle& app, Invoke& invoke) {
  auto options = TRY(decode_arg<json::Value>(invoke.payload, invoke.command, "options"));
  std::vector<Request> one;
  one.push_back(TRY(notification_options(options, invoke.command, "options")));
  return show_all(app, invoke, std::move(one));
}

// Takes the listed notifications off the screen (all without a list);
// ids that are not on it are passed over.
CommandAnswer close_shown(const AppHandle& app, Invoke& invoke, std::optional<std::vector<std::int32_t>> ids) {
  auto state = TRY(plugin_state(app));
  std::vector<std::uint32_t> closing;
  {
    // Collecting the service ids and erasing the entries happen under one lock, so no show or
    // service event can change the list in between.
    std::lock_guard lock(state->registry->mutex);
    auto& shown = state->registry->shown;
    // No list matches everything, whereas an empty list matches nothing.
    auto listed = [&](const ShownNotification& s) { return !ids || std::find(ids->begin(), ids->end(), s.id) != ids->end(); };
    for (const auto& s : shown)
      if (listed(s)) closing.push_back(s.service_id);
    std::erase_if(shown, listed);
  }
  runtime::spawn([state, closing = std::move(closing), reply = invoke.reply] {
    std::optional<std::string> first_error;
    // A failed close does not stop the others; the reply carries only the first error.
    for (std::uint32_t id : closing) {
      if (auto closed = state->notifier->close(id); !closed && !first_error) first_error = closed.error();
    }
    if (first_error) reply.reject(quorvel::format("Failed to close a notification: {}", *first_error));
    else reply.resolve("null");
  });
  return Deferred{};
}

// The page's action types: [{id, actions: [{id, title, ...}]}].
Result<std::vector<std::pair<std::string, std::vector<platform::NotificationAction>>>> action_types(
    const Invoke& invoke) {
  auto fail = [&](std::string_view why) { return Err(invalid_args_text("types", invoke.command, why)); };
  auto types = TRY(decode_arg<std::vector<json::Value>>(invoke.payload, invoke.command, "types"));
  // Filled completely before the caller touches the registry, so one malformed type leaves the
  // registered ones as they were. Order is kept, and with a repeated id the later entry wins.
  std::vector<std::pair<std::string, std::vector<platform::NotificationAction>>> out;
  for (const auto& type : types) {
    const json::Value* id = type.find("id");
    const json::Value* actions = type.find("actions");
    if (!id || !id->is_string() || !actions || !actions->is_array())
      return fail("each type needs an `id` and a list of `actions`");
    std::vector<platform::NotificationAction> buttons;
    for (const auto& action : actions->as_array()) {
      const json::Value* key = action.find("id");
      const json::Value* label = action.find("title");
      if (!key || !key->is_string() || !label || !label->is_string())
        return fail("each action needs an `id` and a `title`");
      // "default" is the service's own key for a click on the notification.
      if (key->as_string().empty() || key->as_string() == "default")
        return fail("an action's `id` may be neither empty nor \"default\"");
      buttons.push_back({key->as_string(), label->as_string()});
    }
    out.emplace_back(id->as_string(), std::move(buttons));
  }
  return out;
}

PluginCommands notification_commands() {
  PluginCommands c;
  c["notify"] = notify;
  // Two names for one body; error texts still carry the name the page used, as they are built from
  // invoke.command.
  c["show"] = notify;
  c["batch"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto list = TRY(decode_arg<std::vector<json::Value>>(invoke.payload, invoke.command, "notifications"));
    std::vector<Request> all;
    // All entries are decoded before any is shown, so a malformed one refuses the whole batch.
    for (const auto& options : list) all.push_back(TRY(notification_options(options, invoke.command, "notifications")));
    return show_all(app, invoke, std::move(all));
  };
  // Permission to notify is granted as the program starts.
  c["is_permission_granted"] = [](const AppHandle&, Invoke&) -> CommandAnswer { return json::Value(true); };
  c["request_permission"] = [](const AppHandle&, Invoke&) -> CommandAnswer { return json::Value("granted"); };
  // Copies the body under a second name; inserting into a std::map leaves references to its other
  // entries valid.
  c["permission_state"] = c["request_permission"];
  c["check_permissions"] = [](const AppHandle&, Invoke&) -> CommandAnswer {
    return json::Value(json::Object{{"display", json::Value("granted")}});
  };
  // Requests go to the worker as they arrive and none is queued for later, so the list is empty.
  c["get_pending"] = [](const AppHandle&, Invoke&) -> CommandAnswer { return json::Value(json::Array{}); };
  c["get_active"] = [](const AppHandle& app, Invoke&) -> CommandAnswer {
    auto state = TRY(plugin_state(app));
    json::Array active;
    // Held while the records are copied, as workers and the notifier's thread change the list. The
    // answer is oldest first.
    std::lock_guard lock(state->registry->mutex);
    for (const auto& s : state->registry->shown) active.push_back(s.active);
    return json::Value(std::move(active));
  };
  c["cancel"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    // Plain ids here; remove_active takes objects with an `id` instead. Without the argument, both
    // close everything in the registry.
    auto ids = TRY(decode_arg<std::optional<std::vector<std::int32_t>>>(invoke.payload, invoke.command, "notifications"));
    return close_shown(app, invoke, std::move(ids));
  };
  c["remove_active"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto listed =
        TRY(decode_arg<std::optional<std::vector<json::Value>>>(invoke.payload, invoke.command, "notifications"));
    if (!listed) return close_shown(app, invoke, std::nullopt);
    std::vector<std::int32_t> ids;
    for (const auto& entry : *listed) {
      const json::Value* id = entry.find("id");
      // The range check comes before the cast, and one bad entry refuses the call before anything
      // is closed.
      if (!id || !id->is_i64() || id->as_i64() < INT32_MIN || id->as_i64() > INT32_MAX)
        return Err(invalid_args_text("notifications", invoke.command, "each entry needs a 32-bit `id`"));
      ids.push_back(static_cast<std::int32_t>(id->as_i64()));
    }
    return close_shown(app, invoke, std::move(ids));
  };
  c["register_action_types"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto state = TRY(plugin_state(app));
    auto types = TRY(action_types(invoke));
    // Locked only after parsing. Registering an id again replaces its buttons for later
    // notifications; those already shown keep theirs.
    std::lock_guard lock(state->registry->mutex);
    for (auto& [id, actions] : types) state->registry->action_types.insert_or_assign(id, std::move(actions));
    return json::Value(nullptr);
  };
  c["register_listener"] = [](const AppHandle& app, Invoke& invoke) -> CommandAnswer {
    auto state = TRY(plugin_state(app));
    auto event = TRY(decode_arg<std::string>(invoke.payload, invoke.command, "event"));
    if (event != kShownEvent && event != kActionEvent)
      return Err(invalid_args_text("event", invoke.command,
                                   quorvel::format("expected \"{}\" or \"{}\"", kShownEvent, kActionEvent)));
    // The number 7 and "__CHANNEL__:7" come back as the same name, so the duplicate check below
    // catches both spellings.
    auto channel = TRY(decode_channel(invoke, "handler"));
    // decode_channel treats an absent argument as valid, so the requirement is enforced here.
    if (!channel) return Err(invalid_args_text("handler", invoke.command, missing_key_text(invoke.command, "handler")));
    std::lock_guard lock(state->registry->mutex);
    auto& channels = state->registry->listeners[event];
    // Registering the same channel twice has no effect, so a page does not get an event twice on
    // it. A 17th channel pushes out the one registered first.
    if (std::find(channels.begin(), channels.end(), *channel) == channels.end()) channels.push_back(*channel);
    if (channels.size() > kMaxListenersPerEvent) channels.erase(channels.begin());
    return json::Value(nullptr);
  };
  add_not_supported(c, "notification", {"list_channels", "delete_channel", "create_channel"},
                    "notification channels exist only on Android");
  return c;
}

}  // namespace

Plugin notification_plugin(std::shared_ptr<platform::Notifier> notifier) {
  Plugin plugin;
  plugin.name = kNotificationPluginName;
  // The order matters: the state is moved into the app first and then fetched back, so that the
  // listener refers to the copy that show_one updates.
  plugin.setup = [notifier](AppHandle app) -> Status {
    NotificationPluginState state;
    state.notifier = notifier ? notifier : std::make_shared<platform::DbusNotifier>();
    state.app = app.downgrade();
    app.manage(std::move(state));
    // The managed copy is the one the listener reads.
    auto managed = app.try_state<NotificationPluginState>();
    managed->notifier->set_listener(
        [weak = std::weak_ptr<NotificationPluginState>(managed)](const platform::NotifierEvent& event) {
          if (auto held = weak.lock()) on_service_event(*held, event);
        });
    return Ok();
  };
  plugin.on_invoke = [commands = notification_commands()](AppHandle app, Invoke invoke) {
    return run_plugin_command(commands, app, invoke);
  };
  return plugin;
}

// Without the plugin the builder holds a null pointer, and only show() reports it.
NotificationBuilder notification(const AppHandle& app) { return NotificationBuilder(app.try_state<NotificationPluginState>()); }

NotificationBuilder& NotificationBuilder::title(std::string text) {
  notification_.title = std::move(text);
  return *this;
}

NotificationBuilder& NotificationBuilder::body(std::string text) {
  notification_.body = std::move(text);
  return *this;
}

// Runs on the calling thread and waits for the notifier, unlike the page commands. The builder is
// copied from, not consumed, so it can be shown again; as no id is set, show_one picks a new one
// while the earlier notification is still listed.
Status NotificationBuilder::show() const {
  if (!plugin_) return Err("the notification plugin is not registered");
  Request request;
  request.shown = notification_;
  // The same fields that notification_options fills in by default, so pages read both kinds alike;
  // show_one adds the id. The body is present here even when empty.
  request.active = {{"attachments", json::Value(json::Array{})},
                    {"body", json::Value(notification_.body)},
                    {"data", json::Value(json::Object{})},
                    {"extra", json::Value(json::Object{})},
                    {"groupSummary", json::Value(false)},
                    {"title", json::Value(notification_.title)}};
  return show_one(*plugin_, std::move(request));
}

}  // namespace quorvel::framework::plugins
