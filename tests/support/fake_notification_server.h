// A notification server on the session bus that records Notify and
// CloseNotification calls and plays the user (a button pressed, a
// notification dismissed), for tests inside a private session
// (support/private_session.h). Its signals go to the client that showed the
// notification only, as some servers send them.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::testing {

// Two threads share this object. The constructor starts a worker that owns a GLib main context,
// and on_call answers D-Bus requests there, while the test thread reads the records and sends the
// user's signals. The mutex guards calls_, closed_ and last_id_, so the accessors hand out copies.
class FakeNotificationServer {
 public:
  struct Call {
    std::string app_name, icon, summary, body;
    // Stays -1 when no urgency hint came as a byte, which tells a missing hint from urgency 0.
    int urgency = -1;
    bool suppress_sound = false;
    int expire = 0;
    std::uint32_t replaces = 0;
    std::vector<std::string> actions{};  // key, label, key, label, ...
    std::uint32_t id = 0;                // the server's answer
    std::string sender{};                // the client's unique bus name
  };

  // A non-empty `fail_with` turns each Notify into a D-Bus error with that message. Capabilities
  // and closing still work, because on_call handles them before it looks at this field.
  explicit FakeNotificationServer(bool body_markup, std::string fail_with = "")
      : markup_(body_markup), fail_with_(std::move(fail_with)) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    // Blocks until run reports an outcome, so that loop_ and connection_ are set, and visible to
    // this thread, before other methods use them.
    std::string error = started.get();
    if (!error.empty()) ADD_FAILURE() << error;
  }
  ~FakeNotificationServer() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The ids CloseNotification was called with.
  std::vector<std::uint32_t> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The user pressed a button of notification `id`, or dismissed it.
  void press(std::uint32_t id, const std::string& key) {
    signal(id, "ActionInvoked", g_variant_new("(us)", id, key.c_str()));
  }
  // Reason 2 marks a dismissal; on_call sends 3 for a notification closed through
  // CloseNotification.
  void dismiss(std::uint32_t id) { signal(id, "NotificationClosed", g_variant_new("(uu)", id, 2u)); }

  // Waits (at most `limit`) until `count` notifications have arrived.
  std::vector<Call> wait_for_calls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = calls();
      // A timeout isn't reported: the caller gets what has arrived so far, perhaps fewer than
      // `count`, and has to check the size.
      if (got.size() >= count || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  // To the client that showed notification `id`.
  void signal(std::uint32_t id, const char* name, GVariant* params) {
    std::string to;
    {
      std::lock_guard lock(mutex_);
      // No break at the first match: a replacing call repeats the id, so the last match gives the
      // latest sender. With calls (id 1, :1.5) and (id 1, :1.7) the signal goes to :1.7.
      for (const auto& call : calls_)
        if (call.id == id) to = call.sender;
    }
    GError* error = nullptr;
    // An id without a recorded call has no sender, and a null destination makes the signal a
    // broadcast. The floating `params` is consumed here, so callers don't release it.
    if (!g_dbus_connection_emit_signal(connection_, to.empty() ? nullptr : to.c_str(), "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", name, params, &error)) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeNotificationServer*>(data);
    if (g_str_equal(method, "CloseNotification")) {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      {
        // The lock must end before signal() runs below, since signal() takes the same
        // non-recursive mutex and would deadlock.
        std::lock_guard lock(self->mutex_);
        self->closed_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->signal(id, "NotificationClosed", g_variant_new("(uu)", id, 3u));
      return;
    }
    if (g_str_equal(method, "GetCapabilities")) {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      if (self->markup_) g_variant_builder_add(&caps, "s", "body-markup");
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
      return;
    }
    // Reached by Notify only, the one other method in the introspection data that run registers. A
    // failing Notify isn't recorded, so calls() stays empty.
    if (!self->fail_with_.empty()) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.Notifications.Error", self->fail_with_.c_str());
      return;
    }
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    GVariantIter* actions;
    GVariant* hints;
    gint32 expire;
    // The & strings point into `params` and need no freeing, but live only as long as it does, so
    // Call copies them. `actions` and `hints` are owned here and are released once read.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &expire);
    Call call{app, icon, summary, body};
    call.expire = expire;
    call.replaces = replaces;
    call.sender = sender ? sender : "";
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) call.actions.push_back(action);
    guchar urgency;
    if (g_variant_lookup(hints, "urgency", "y", &urgency)) call.urgency = urgency;
    gboolean suppress;
    if (g_variant_lookup(hints, "suppress-sound", "b", &suppress)) call.suppress_sound = suppress;
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mutex_);
      // A replaced notification keeps its id, as the desktop notification protocol has it.
      call.id = replaces != 0 ? replaces : ++self->last_id_;
      // Ids start at 1, as 0 means no replacement. Two new notifications get 1 and 2, one
      // replacing 1 gets 1 again, and the next new one gets 3. Recording comes before the reply,
      // so once the client has its answer, calls() already holds the entry.
      self->calls_.push_back(call);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", call.id));
  }

  void run(std::promise<std::string>& ready) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread default at registration, so
    // this push has to come before the object is registered for on_call to run on this thread.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A private connection rather than the process-wide shared one, so the server has its own
    // unique name and closing it at the end leaves a client in the same process connected.
    GDBusConnection* c =
        address ? g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(
                          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    connection_ = c;
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = c ? g_dbus_node_info_new_for_xml(kXml, &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {&on_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name can't
    // call a path without a handler.
    if (info && g_dbus_connection_register_object(c, "/org/freedesktop/Notifications",
                                                  info->interfaces[0], &vtable, this, nullptr,
                                                  &error) > 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (reply) g_variant_unref(reply);
    }
    if (error) {
      ready.set_value(error->message);
      g_error_free(error);
    } else {
      loop_ = g_main_loop_new(context, FALSE);
      ready.set_value("");
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (info) g_dbus_node_info_unref(info);
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  bool markup_;
  std::string fail_with_;
  GDBusConnection* connection_ = nullptr;  // set before the constructor returns
  std::uint32_t last_id_ = 0;
  std::vector<std::uint32_t> closed_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace quorvel::testing
