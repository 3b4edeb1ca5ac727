/*
 * Shows desktop notifications through D-Bus calls and passes the service's signals back to a
 * listener. The first show() opens a session: a private connection, a GLib main context and a
 * thread running its loop. Calls go out on the caller's thread, while signals arrive on the
 * session's. Those threads share the owner name and listener under the session's mutex; the
 * notifier's own mutex guards which session is current. stop() ends a session when show() finds
 * its connection closed or the notifier is destroyed. RecordingNotifier offers the same interface
 * in memory, without a bus.
 */
#include "platform/notifier.h"

#include <future>
#include <thread>

#include "base/log.h"
#include "platform/glib_library.h"

namespace quorvel::platform {
namespace {

constexpr std::string_view kNotifierLogTarget = "quorvel::platform::notifier";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// The connection was made for one session and is not GLib's shared one, so it can be closed
// outright before its reference is dropped.
struct ConnectionDeleter {
  void operator()(GDBusConnection* c) const {
    glib().g_dbus_connection_close_sync(c, nullptr, nullptr);
    glib().g_object_unref(c);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionDeleter>;

std::string take_message(GError* error) {
  // The text is copied before the error is freed; a null error is accepted and gives "unknown
  // error".
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) glib().g_error_free(error);
  return text;
}

Result<Connection> connect(const std::optional<std::string>& given) {
  GError* error = nullptr;
  std::string address;
  if (given) {
    address = *given;
  } else {
    gchar* found = glib().g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!found) return Err(take_message(error));
    address = found;
    glib().g_free(found);
  }
  // The message bus flag makes GLib register with the bus and get a unique name, without which a
  // bus would not route the calls.
  GDBusConnection* c = glib().g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!c) return Err(take_message(error));
  return Connection(c);
}

bool server_has_body_markup(GDBusConnection* c, int timeout_ms) {
  GVariant* reply =
      glib().g_dbus_connection_call_sync(c, kService, kPath, kService, "GetCapabilities", nullptr, variant_type("(as)"),
                                         G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  // No answer counts as no markup, so the body then goes out unescaped.
  if (!reply) return false;
  bool markup = false;
  GVariantIter* iter = nullptr;
  const gchar* cap = nullptr;
  glib().g_variant_get(reply, "(as)", &iter);
  while (glib().g_variant_iter_loop(iter, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
  // The "(as)" format allocated this iterator, so it is freed here. The "&s" strings point into
  // the reply, which therefore goes last.
  glib().g_variant_iter_free(iter);
  glib().g_variant_unref(reply);
  return markup;
}

// The unique bus name that owns the service now, "" when none does.
std::string service_owner(GDBusConnection* c, int timeout_ms) {
  // Asks the bus itself and not the service, so the question does not start a service that is not
  // running.
  GVariant* reply = glib().g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      glib().g_variant_new("(s)", kService), variant_type("(s)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, nullptr);
  if (!reply) return "";
  const gchar* owner = nullptr;
  glib().g_variant_get(reply, "(&s)", &owner);
  // "&s" borrows from the reply, so the name is copied before the unref.
  std::string out = owner ? owner : "";
  glib().g_variant_unref(reply);
  return out;
}

// Only this code means the connection is gone. A timeout or an error from the service itself
// leaves the session in use.
bool connection_closed(GError* error) {
  return error && error->domain == glib().g_io_error_quark() && error->code == G_IO_ERROR_CLOSED;
}

}  // namespace

// Signals reach the connection's subscriptions on the thread-default
// context of the thread that subscribed: the session's own thread runs it.
struct DbusNotifier::Session {
  GDBusConnection* connection = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::shared_ptr<NotifierListener> listener;  // guarded by mutex
  std::string owner;                           // guarded by mutex
  std::mutex mutex;

  // The thread holds the session too: it ends, and lets go, after this.
  void stop() {
    // Makes a second stop() a no-op, as the thread is not joinable after a join or detach.
    if (!thread.joinable()) return;
    // Through the context: a quit before the loop runs would be lost.
    GSource* source = glib().g_idle_source_new();
    glib().g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          glib().g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop, nullptr);
    glib().g_source_attach(source, context);
    // The context holds its own reference since the attach.
    glib().g_source_unref(source);
    // The listener may have held the last owner of the notifier.
    if (thread.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Detaching is enough here, because the thread's lambda owns a
      // reference to the session until serve() returns.
      thread.detach();
    } else {
      thread.join();
    }
  }

  // The thread holds a reference while it runs, so by now nothing uses the loop or context. All
  // three are null when connecting failed.
  ~Session() {
    if (connection) ConnectionDeleter()(connection);
    if (loop) glib().g_main_loop_unref(loop);
    if (context) glib().g_main_context_unref(context);
  }

  void set_owner(std::string name) {
    std::lock_guard lock(mutex);
    // An empty name means the lookup found no owner; the last known one is kept. After ":1.7", an
    // empty answer leaves ":1.7".
    if (!name.empty()) owner = std::move(name);
  }

  // Only the service itself speaks for its notifications: any other client
  // on the bus could send a signal of the same name.
  void on_signal(const gchar* sender, const gchar* member, GVariant* params) {
    // Copied under the lock but called after it is released, so the listener may itself call
    // set_listener without deadlock.
    std::shared_ptr<NotifierListener> told;
    {
      std::lock_guard lock(mutex);
      // Signals carry the sender's unique name, hence the comparison with the looked-up owner and
      // not with kService.
      if (owner.empty() || !sender || owner != sender) return;
      told = listener;
    }
    // The pointer can be set while the function in it is empty, as it is until set_listener is
    // called; calling that would throw.
    if (!told || !*told) return;
    NotifierEvent event;
    const std::string_view name(member);
    // g_variant_get needs a value of exactly the format's type, so a signal with other parameters
    // is dropped.
    if (name == "NotificationClosed" && glib().g_variant_is_of_type(params, variant_type("(uu)"))) {
      guint32 reason = 0;
      glib().g_variant_get(params, "(uu)", &event.id, &reason);
      event.kind = NotifierEvent::Kind::kClosed;
    } else if (name == "ActionInvoked" && glib().g_variant_is_of_type(params, variant_type("(us)"))) {
      const gchar* key = nullptr;
      glib().g_variant_get(params, "(u&s)", &event.id, &key);
      event.kind = NotifierEvent::Kind::kAction;
      event.action = key ? key : "";
    } else {
      return;
    }
    (*told)(event);
  }

  void serve(std::promise<void>& ready) {
    // Must precede the subscriptions, which take the thread-default context of that moment.
    // Otherwise the callbacks would go to a context this loop does not run.
    glib().g_main_context_push_thread_default(context);
    auto on_signal = [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* member,
                        GVariant* params, gpointer data) {
      static_cast<Session*>(data)->on_signal(sender, member, params);
    };
    // The null sender means no filter here; on_signal does that check. The raw `this` stays valid
    // because the thread owns a reference to the session.
    const guint closed = glib().g_dbus_connection_signal_subscribe(
        connection, nullptr, kService, "NotificationClosed", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal, this, nullptr);
    const guint action = glib().g_dbus_connection_signal_subscribe(
        connection, nullptr, kService, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
        this, nullptr);
    // The promise lives on the stack of session(), which may return from here on, so it must not
    // be touched again.
    ready.set_value();
    glib().g_main_loop_run(loop);
    glib().g_dbus_connection_signal_unsubscribe(connection, closed);
    glib().g_dbus_connection_signal_unsubscribe(connection, action);
    // Runs callbacks already queued, without blocking, while the session is still alive.
    while (glib().g_main_context_iteration(context, FALSE)) {
    }
    glib().g_main_context_pop_thread_default(context);
  }
};

DbusNotifier::DbusNotifier(std::optional<std::string> bus_address, std::chrono::milliseconds call_timeout)
    : bus_address_(std::move(bus_address)),
      call_timeout_(call_timeout),
      listener_(std::make_shared<NotifierListener>()) {}

DbusNotifier::~DbusNotifier() {
  if (session_) session_->stop();
}

void DbusNotifier::set_listener(NotifierListener listener) {
  auto shared = std::make_shared<NotifierListener>(std::move(listener));
  std::shared_ptr<Session> current;
  {
    // session() holds mutex_ throughout, so a new session either picks up this listener or is
    // already visible here. The session's mutex is taken only after this one is released.
    std::lock_guard lock(mutex_);
    listener_ = shared;
    current = session_;
  }
  if (current) {
    std::lock_guard lock(current->mutex);
    current->listener = shared;
  }
}

Result<std::shared_ptr<DbusNotifier::Session>> DbusNotifier::session() {
  // Held through connecting, so two first callers cannot open two sessions; the second waits and
  // gets the first one's.
  std::lock_guard lock(mutex_);
  if (session_) return session_;
  auto session = std::make_shared<Session>();
  session->connection = TRY(connect(bus_address_)).release();
  session->listener = listener_;
  session->context = glib().g_main_context_new();
  session->loop = glib().g_main_loop_new(session->context, FALSE);
  std::promise<void> ready;
  auto subscribed = ready.get_future();
  try {
    // The copied pointer keeps the session alive for the thread; `ready` is only a reference, so
    // this function must wait before returning.
    session->thread = std::thread([session, &ready] { session->serve(ready); });
  } catch (const std::system_error& e) {
    return Errf("cannot start the notification service's thread: {}", e.what());
  }
  // Subscribed before the first notification goes out, so no signal about
  // it can come before.
  subscribed.wait();
  // Set only once all steps worked, so a failed attempt is tried afresh by the next call.
  session_ = session;
  return session;
}

Result<std::uint32_t> DbusNotifier::show(const DesktopNotification& n) {
  if (auto loaded = glib_library(); !loaded) {
    log::info(kNotifierLogTarget, "Notification ({}): {} - {}", loaded.error(), n.title, n.body);
    return 0u;
  }
  auto session = this->session();
  if (!session) {
    log::info(kNotifierLogTarget, "Notification (no session bus: {}): {} - {}", session.error(), n.title, n.body);
    // No bus is not an error to the caller, and close() ignores the 0. A failed Notify call below
    // is an error.
    return 0u;
  }
  GDBusConnection* c = (*session)->connection;
  int timeout_ms = static_cast<int>(call_timeout_.count());
  (*session)->set_owner(service_owner(c, timeout_ms));

  // Servers that render markup would swallow "<" and "&" in plain text.
  std::string body = n.body;
  if (server_has_body_markup(c, timeout_ms)) {
    // Only the body is escaped; the title goes out as given. GLib allocates the result, so it is
    // freed after the copy.
    gchar* escaped = glib().g_markup_escape_text(n.body.c_str(), -1);
    body = escaped;
    glib().g_free(escaped);
  }

  GVariantBuilder actions;
  glib().g_variant_builder_init(&actions, variant_type("as"));
  // The protocol wants one flat list of alternating keys and labels: actions {"stop", "Stop"} and
  // {"open", "Open"} become "stop", "Stop", "open", "Open".
  for (const auto& action : n.actions) {
    glib().g_variant_builder_add(&actions, "s", action.key.c_str());
    glib().g_variant_builder_add(&actions, "s", action.label.c_str());
  }
  GVariantBuilder hints;
  glib().g_variant_builder_init(&hints, variant_type("a{sv}"));
  guchar urgency = n.urgency == DesktopNotification::Urgency::kLow        ? 0
                   : n.urgency == DesktopNotification::Urgency::kCritical ? 2
                                                                          : 1;
  glib().g_variant_builder_add(&hints, "{sv}", "urgency", glib().g_variant_new_byte(urgency));
  if (!n.sound) glib().g_variant_builder_add(&hints, "{sv}", "suppress-sound", glib().g_variant_new_boolean(TRUE));
  // In milliseconds: 5 s gives 5000, 0 means no expiry, and -1 leaves it to the server.
  gint32 expire = n.timeout ? static_cast<gint32>(n.timeout->count()) : -1;

  GError* error = nullptr;
  // g_variant_new consumes both builders and the call takes the floating parameters, so neither
  // needs freeing, even on failure.
  GVariant* reply = glib().g_dbus_connection_call_sync(
      c, kService, kPath, kService, "Notify",
      glib().g_variant_new("(susssasa{sv}i)", kNotificationAppName, n.replaces, n.icon ? n.icon->c_str() : "",
                           n.title.c_str(), body.c_str(), &actions, &hints, expire),
      variant_type("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (!reply) {
    // The bus went away: the next notification opens a new connection.
    if (connection_closed(error)) {
      std::shared_ptr<Session> ended;
      {
        std::lock_guard lock(mutex_);
        // Another thread may have replaced the session already; only the one that failed is
        // dropped.
        if (session_ == *session) ended = std::move(session_);
      }
      // Outside the lock, because stop() joins a thread whose listener may be waiting for mutex_.
      if (ended) ended->stop();
    }
    return Err(take_message(error));
  }
  guint32 id = 0;
  glib().g_variant_get(reply, "(u)", &id);
  glib().g_variant_unref(reply);
  // A service started by this call (bus activation) has its name only now.
  (*session)->set_owner(service_owner(c, timeout_ms));
  return id;
}

Status DbusNotifier::close(std::uint32_t id) {
  if (id == 0) return Ok();
  std::shared_ptr<Session> current;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the connection open during the call, even if show() drops the session
    // meanwhile.
    current = session_;
  }
  // Nothing this notifier showed can still be on the screen.
  if (!current) return Ok();
  GError* error = nullptr;
  GVariant* reply = glib().g_dbus_connection_call_sync(
      current->connection, kService, kPath, kService, "CloseNotification", glib().g_variant_new("(u)", id),
      nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(call_timeout_.count()), nullptr, &error);
  if (!reply) return Err(take_message(error));
  glib().g_variant_unref(reply);
  return Ok();
}

Result<std::uint32_t> RecordingNotifier::show(const DesktopNotification& notification) {
  std::lock_guard lock(mutex_);
  if (error_) return Err(*error_);
  shown_.push_back(notification);
  // The size after the push is the id: the first gets 1, the second 2. A failed call records
  // nothing and uses up no id.
  return static_cast<std::uint32_t>(shown_.size());
}

Status RecordingNotifier::close(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (error_) return Err(*error_);
  closed_.push_back(id);
  return Ok();
}

void RecordingNotifier::set_listener(NotifierListener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<DesktopNotification> RecordingNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::vector<std::uint32_t> RecordingNotifier::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void RecordingNotifier::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

void RecordingNotifier::emit(const NotifierEvent& event) const {
  // Called on the emitting thread and outside the lock, so the listener may call back into this
  // notifier.
  NotifierListener listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(event);
}

}  // namespace quorvel::platform
