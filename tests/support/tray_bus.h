// The desktop's side of a tray icon on the session bus, for tests inside a
// private session (support/private_session.h): a StatusNotifierWatcher that
// records registrations and counts menu layout updates, and a client that
// reads an item's properties and menu and clicks its items.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace quorvel::testing {

// Opens a private connection rather than the shared one of g_bus_get_sync, so each user has its
// own bus name and can close it without cutting off another. The caller closes and unreferences
// it; null means a test failure has been recorded.
inline GDBusConnection* open_session_connection() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return nullptr;
  }
  // The message bus flag makes GDBus say hello to the daemon and receive a unique name, without
  // which the bus would not route its calls.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!c) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return c;
}

// Serves the watcher's name from a thread with its own main context, so it can answer while the
// test's thread is blocked in a synchronous call.
class TrayWatcher {
 public:
  struct Registration {
    std::string service;
    std::string sender;
  };

  TrayWatcher() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    started.wait();
    // The promise only says that loop_ and the handlers are set up. The name is granted through a
    // callback in the running loop, so it needs this second wait, which also shows that the loop
    // is running and can be quit.
    EXPECT_TRUE(wait_until([this] { return owned_.load(); })) << "the watcher name was not acquired";
  }
  ~TrayWatcher() {
    // Quitting wakes the loop from this thread; the join then waits for run() to take down the
    // handlers, which use this object through a plain pointer.
    g_main_loop_quit(loop_);
    thread_.join();
  }

  std::vector<Registration> registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  // Returns what has arrived once the wait ends, so the result can be shorter than `count` after a
  // timeout. The lock is released between polls, letting the handler append.
  std::vector<Registration> wait_for_registrations(std::size_t count) {
    wait_until([&] { return registrations().size() >= count; });
    return registrations();
  }
  int layout_updates() const { return layout_updates_.load(); }

 private:
  static constexpr const char* kXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

  void run(std::promise<void>& ready) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // Must come before the calls below: GDBus delivers their callbacks to the context that is the
    // thread's default at the time of the call, and only this one is run here.
    g_main_context_push_thread_default(context_);
    GDBusConnection* c = open_session_connection();
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<TrayWatcher*>(data);
          const gchar* service = nullptr;
          // The & borrows the string from params, so it is valid only during this call; the push
          // below copies it.
          g_variant_get(params, "(&s)", &service);
          {
            std::lock_guard lock(self->mutex_);
            // `service` is the item's own argument, `sender` the unique bus name of the caller. It
            // is recorded before the reply goes out, so a caller that has its answer is already in
            // the list.
            self->registrations_.push_back({service, sender ? sender : ""});
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    guint object = g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                     nullptr, nullptr);
    // With no sender given, the count covers every connection that emits the signal at /MenuBar,
    // not one particular item.
    guint signal = g_dbus_connection_signal_subscribe(
        c, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
          ++static_cast<TrayWatcher*>(data)->layout_updates_;
        },
        this, nullptr);
    guint name = g_bus_own_name_on_connection(
        c, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<TrayWatcher*>(data)->owned_ = true; },
        nullptr, this, nullptr);
    // The test's thread reads loop_ only after this, so the promise also orders that access.
    ready.set_value();
    g_main_loop_run(loop_);
    // Teardown stays on this thread and undoes the setup from last to first, while the connection
    // is still open.
    g_bus_unown_name(name);
    g_dbus_connection_signal_unsubscribe(c, signal);
    g_dbus_connection_unregister_object(c, object);
    g_dbus_node_info_unref(info);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    // Runs whatever the teardown left queued on the context before it is freed; FALSE means it
    // stops as soon as nothing is ready.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  // Started in the constructor's body rather than its initialiser list, so the members declared
  // below it exist before the thread touches them.
  std::thread thread_;
  std::atomic<bool> owned_{false};
  std::atomic<int> layout_updates_{0};
  std::mutex mutex_;
  // Guarded by mutex_: the watcher's thread appends while the test's thread copies.
  std::vector<Registration> registrations_;
};

// Calls on one tray item, from the test's thread.
class TrayClient {
 public:
  struct Entry {
    int id = 0;
    std::string label;  // "---" for a separator
    bool enabled = true;
  };
  struct Pixmap {
    int width = 0;
    int height = 0;
    // The bytes as received; the length is not checked against width and height.
    std::vector<unsigned char> argb;
  };

  explicit TrayClient(std::string service) : service_(std::move(service)), connection_(open_session_connection()) {}
  ~TrayClient() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  // Null on failure (the error in `error`).
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* params,
                 std::string* error = nullptr) {
    GError* e = nullptr;
    // Blocks for at most 10 seconds. A floating `params` is consumed by the call, and the caller
    // must unreference the reply.
    GVariant* reply = g_dbus_connection_call_sync(connection_, service_.c_str(), path, interface, method, params,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!reply) {
      if (error) *error = e->message;
      g_error_free(e);
    }
    return reply;
  }

  // The item's property; null when it cannot be read.
  GVariant* property(const char* name) {
    GVariant* reply = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Get wraps the value in a variant. This takes a reference of its own to the inner value, so
    // the reply can go, and the caller unreferences the result.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string string_property(const char* name) {
    GVariant* v = property(name);
    if (!v) return "<unreadable>";
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(v, nullptr);
    } else {
      // TRUE adds type annotations where the text alone would be ambiguous, so an unsigned 5 reads
      // "uint32 5".
      gchar* printed = g_variant_print(v, TRUE);
      out = printed;
      g_free(printed);
    }
    g_variant_unref(v);
    return out;
  }
  std::string tooltip_title() {
    GVariant* v = property("ToolTip");
    if (!v) return "<unreadable>";
    const gchar* title = nullptr;
    // The tooltip is a tuple of icon name, pixmaps, title and text, so the title is child 2. It is
    // borrowed from v and has to be copied before the unref.
    g_variant_get_child(v, 2, "&s", &title);
    std::string out = title;
    g_variant_unref(v);
    return out;
  }
  std::vector<Pixmap> icon() {
    std::vector<Pixmap> out;
    GVariant* v = property("IconPixmap");
    if (!v) return out;
    GVariantIter iter;
    g_variant_iter_init(&iter, v);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    // Unlike g_variant_iter_loop, this leaves each `bytes` reference to the body, which must
    // release it.
    while (g_variant_iter_next(&iter, "(ii@ay)", &w, &h, &bytes)) {
      gsize n = 0;
      auto* data = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &n, 1));
      out.push_back({w, h, std::vector<unsigned char>(data, data + n)});
      g_variant_unref(bytes);
    }
    g_variant_unref(v);
    return out;
  }

  // The menu's revision and its entries, top to bottom.
  std::pair<unsigned, std::vector<Entry>> layout() {
    std::vector<Entry> entries;
    // Parent 0 is the root, depth -1 asks for all levels, and an empty name list asks for all
    // properties.
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // A failed call gives revision 0 and no entries, so labels() is then empty and id_of() answers
    // -1.
    if (!reply) return {0, entries};
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      // Each child arrives boxed in a variant and is unwrapped first. Only the root's direct
      // children become entries; the null below skips a node's own children.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* node = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      g_variant_get(node, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* type = nullptr;
      const gchar* label = nullptr;
      // The menu protocol lets an item leave out properties at their default, so a missing
      // "enabled" counts as enabled.
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
        e.label = "---";
      } else if (g_variant_lookup(props, "label", "&s", &label)) {
        // The label points into props, so it is copied before props is released.
        e.label = label;
      }
      if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
      entries.push_back(e);
      g_variant_unref(props);
      g_variant_unref(node);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return {revision, entries};
  }

  // The labels of layout(): "---" for a separator, " (disabled)" after a
  // disabled item.
  std::vector<std::string> labels() {
    std::vector<std::string> out;
    // Binding to a member of the returned pair keeps the whole temporary alive for the loop.
    for (const auto& e : layout().second) out.push_back(e.label + (e.enabled ? "" : " (disabled)"));
    return out;
  }

  // The id of the entry labelled `label`, or -1.
  int id_of(const std::string& label) {
    // Fetches the menu afresh and takes the first match, comparing the label as sent, without the
    // " (disabled)" that labels() adds.
    for (const auto& e : layout().second)
      if (e.label == label) return e.id;
    return -1;
  }

  // A "clicked" event as a panel sends it; the error text, or "" on success.
  std::string click(int id) {
    std::string error;
    // The arguments are the item's id, the event, its data and a timestamp, the last two given as
    // zero. A reply shows that the event was answered, not that the work it started has finished.
    GVariant* reply = call("/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
    if (reply) g_variant_unref(reply);
    return error;
  }

 private:
  std::string service_;
  GDBusConnection* connection_;
};

// The start of the bus names of the tray items that process `pid` exports.
inline std::string status_notifier_item_prefix(long pid) {
  // The closing dash keeps process 12 from matching the items of process 123.
  return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
}

// The first bus name that starts with `prefix`, or "".
inline std::string bus_name_with_prefix(const std::string& prefix) {
  GDBusConnection* c = open_session_connection();
  if (!c) return "";
  std::string found;
  // The error is not asked for: a failed call ends like a search without a match, with "".
  GVariant* reply = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name))
      if (found.empty() && std::string_view(name).starts_with(prefix)) found = name;
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return found;
}

}  // namespace quorvel::testing
