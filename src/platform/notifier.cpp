#include "platform/notifier.h"

#include <memory>

#include "base/log.h"
#include "platform/glib_library.h"

namespace quorvel::platform {
namespace {

constexpr std::string_view kNotifierLogTarget = "quorvel::platform::notifier";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

struct ConnectionDeleter {
  void operator()(GDBusConnection* c) const {
    glib().g_dbus_connection_close_sync(c, nullptr, nullptr);
    glib().g_object_unref(c);
  }
};
using Connection = std::unique_ptr<GDBusConnection, ConnectionDeleter>;

std::string take_message(GError* error) {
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
  if (!reply) return false;
  bool markup = false;
  GVariantIter* iter = nullptr;
  const gchar* cap = nullptr;
  glib().g_variant_get(reply, "(as)", &iter);
  while (glib().g_variant_iter_loop(iter, "&s", &cap)) markup = markup || std::string_view(cap) == "body-markup";
  glib().g_variant_iter_free(iter);
  glib().g_variant_unref(reply);
  return markup;
}

}  // namespace

DbusNotifier::DbusNotifier(std::optional<std::string> bus_address,
                           std::chrono::milliseconds call_timeout)
    : bus_address_(std::move(bus_address)), call_timeout_(call_timeout) {}

Status DbusNotifier::show(const DesktopNotification& n) {
  if (auto loaded = glib_library(); !loaded) {
    log::info(kNotifierLogTarget, "Notification ({}): {} - {}", loaded.error(), n.title, n.body);
    return Ok();
  }
  auto connection = connect(bus_address_);
  if (!connection) {
    log::info(kNotifierLogTarget, "Notification (no session bus: {}): {} - {}", connection.error(), n.title, n.body);
    return Ok();
  }
  GDBusConnection* c = connection->get();
  int timeout_ms = static_cast<int>(call_timeout_.count());

  // Servers that render markup would swallow "<" and "&" in plain text.
  std::string body = n.body;
  if (server_has_body_markup(c, timeout_ms)) {
    gchar* escaped = glib().g_markup_escape_text(n.body.c_str(), -1);
    body = escaped;
    glib().g_free(escaped);
  }

  GVariantBuilder hints;
  glib().g_variant_builder_init(&hints, variant_type("a{sv}"));
  guchar urgency = n.urgency == DesktopNotification::Urgency::kLow        ? 0
                   : n.urgency == DesktopNotification::Urgency::kCritical ? 2
                                                                          : 1;
  glib().g_variant_builder_add(&hints, "{sv}", "urgency", glib().g_variant_new_byte(urgency));
  if (!n.sound) glib().g_variant_builder_add(&hints, "{sv}", "suppress-sound", glib().g_variant_new_boolean(TRUE));
  gint32 expire = n.timeout ? static_cast<gint32>(n.timeout->count()) : -1;

  GError* error = nullptr;
  GVariant* reply = glib().g_dbus_connection_call_sync(
      c, kService, kPath, kService, "Notify",
      glib().g_variant_new("(susssasa{sv}i)", kNotificationAppName, 0u, n.icon ? n.icon->c_str() : "", n.title.c_str(),
                           body.c_str(), nullptr, &hints, expire),
      variant_type("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (!reply) return Err(take_message(error));
  glib().g_variant_unref(reply);
  return Ok();
}

Notifier& system_notifier() {
  static DbusNotifier notifier;
  return notifier;
}

Status RecordingNotifier::show(const DesktopNotification& notification) {
  std::lock_guard lock(mutex_);
  if (error_) return Err(*error_);
  shown_.push_back(notification);
  return Ok();
}

std::vector<DesktopNotification> RecordingNotifier::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void RecordingNotifier::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

}  // namespace quorvel::platform
