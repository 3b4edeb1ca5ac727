/*
 * Shows a tray icon on the desktop over D-Bus, as a StatusNotifierItem object with a dbusmenu
 * object for its menu. start_status_notifier fills a shared Impl and makes a StatusNotifier, whose
 * thread runs serve(): it connects, exports both objects, owns a bus name and runs a GLib loop.
 * Calls from the desktop arrive on that thread, read the TrayIcon through a weak pointer and
 * deliver clicks to it. In the other direction, the presenter's change methods post jobs to the
 * loop, which emit signals so that the desktop can read the new state.
 */
#include "framework/status_notifier.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "platform/glib_library.h"

namespace quorvel::framework {
namespace {

using platform::glib;
using platform::variant_type;

constexpr std::string_view kStatusNotifierTarget = "quorvel::framework::tray";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls and replies against this description, so a signature changed here
// must also change in the format strings of on_menu_call, item_property and menu_property.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg type="s"/><arg type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Takes ownership of the error and frees it. Null is allowed and gives "unknown error".
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) glib().g_error_free(error);
  return text;
}

// One entry of the menu as the desktop sees it: numeric ids stay with their
// item across menu changes, so a click on a menu the desktop still shows
// never lands on another item.
struct ViewItem {
  gint32 id;
  bool separator;
  // The id that the application's own menu uses and that a click is delivered with; empty for a
  // separator.
  std::string model_id;
  std::string label;
  bool enabled;
};

// Shared by the presenter and its thread, each with its own shared_ptr, so it lives until the
// later of the two lets go.
struct Impl {
  // Weak, so that the thread does not keep the icon alive; each use locks it and copes with an
  // icon that is gone.
  std::weak_ptr<TrayIcon> tray;
  std::optional<std::string> bus_address;
  std::string bus_name;
  // Made before the thread starts, only when a bus may be there and GLib
  // loaded; none otherwise, and the thread says why and ends.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::string unavailable;  // the loader's reason, when GLib did not load

  // The GDBus thread's own.
  GDBusConnection* connection = nullptr;
  bool name_owned = false;
  bool watcher_present = false;
  // Raised by each menu change and sent with both the LayoutUpdated signal and the GetLayout
  // reply, so the desktop can match the two.
  guint32 revision = 1;
  // Entries are not removed when an item leaves the menu; that is what keeps its number from going
  // to another item.
  std::map<std::string, gint32> ids;
  // Starts at 1 because 0 stands for the root of the menu in GetLayout.
  gint32 next_id = 1;

  ~Impl() {
    // Both are null when no bus was expected or GLib did not load; no GLib function is called
    // then.
    if (loop) glib().g_main_loop_unref(loop);
    if (context) glib().g_main_context_unref(context);
  }

  // The first call with a key takes the next number and later calls give it again. If "item:open"
  // got 1 and "separator:1" got 2, "item:open" is still 1 after the menu was rebuilt in another
  // order.
  gint32 id_for(const std::string& key) {
    auto [it, added] = ids.emplace(key, next_id);
    if (added) ++next_id;
    return it->second;
  }

  // Builds the list from the current model on each call and numbers entries seen for the first
  // time. It changes ids, so it belongs on the GDBus thread. An icon that is gone gives an empty
  // menu.
  std::vector<ViewItem> view() {
    std::vector<ViewItem> items;
    auto icon = tray.lock();
    if (!icon) return items;
    const Menu menu = icon->menu();
    std::size_t index = 0;
    for (const auto& entry : menu.entries()) {
      if (const auto* item = std::get_if<MenuItem>(&entry)) {
        // The prefix keeps the two kinds of key apart: an item whose own id is "separator:2"
        // cannot share a number with a separator.
        items.push_back({id_for("item:" + item->id), false, item->id, item->text, item->enabled});
      } else {
        // A separator has no id in the model, so its position among all entries names it: as the
        // third entry it is "separator:2".
        items.push_back({id_for(quorvel::format("separator:{}", index)), true, {}, {}, true});
      }
      ++index;
    }
    return items;
  }
};

// Runs f on the GDBus thread. Only while that thread runs the loop, which
// holds the Impl alive.
void post(Impl* impl, std::function<void(Impl&)> f) {
  // The context is set before the thread starts and not changed afterwards, so other threads can
  // read it here without a lock.
  if (!impl->context) return;
  // GLib's context lock orders the job's making before its run, but a
  // thread sanitizer cannot see that lock; the flag states the hand-off.
  struct Job {
    // Does not keep the Impl alive; the loop's thread does that with its own shared_ptr.
    Impl* impl;
    std::function<void(Impl&)> f;
    std::atomic<bool> posted{false};
  };
  auto* job = new Job{impl, std::move(f)};
  job->posted.store(true, std::memory_order_release);
  GSource* source = glib().g_idle_source_new();
  glib().g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* posted = static_cast<Job*>(data);
        if (posted->posted.load(std::memory_order_acquire)) posted->f(*posted->impl);
        // Removes the source after one run. The destroy function below then frees the job, and
        // does so too when the context goes away before the job ran.
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<Job*>(data); });
  // From here on the loop's thread may run and delete the job at any moment, so it must not be
  // touched below.
  glib().g_source_attach(source, impl->context);
  // Drops only this function's reference; the context holds its own.
  glib().g_source_unref(source);
}

GVariant* pixmaps(const TrayImage& image) {
  GVariantBuilder builder;
  glib().g_variant_builder_init(&builder, variant_type("a(iiay)"));
  const std::string argb = argb32_from_rgba(image.rgba);
  // An image whose bytes do not match its size is left out, and the result is an empty array. 22
  // by 22 pixels need 22 * 22 * 4 = 1936 bytes.
  if (!argb.empty() && argb.size() == std::size_t{image.width} * image.height * 4) {
    // Copies the bytes, so argb may end with this function.
    GVariant* bytes = glib().g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // The "@" inserts a finished variant and takes over its floating reference, so bytes needs no
    // unref.
    glib().g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(image.width),
                                 static_cast<gint32>(image.height), bytes);
  }
  return glib().g_variant_builder_end(&builder);
}

GVariant* empty_pixmaps() { return glib().g_variant_new_array(variant_type("(iiay)"), nullptr, 0); }

GVariant* item_properties(const ViewItem& item, const std::set<std::string>& wanted) {
  // An empty set asks for all properties. A requested name that the item does not have is left out
  // of the reply without an error.
  auto want = [&](const char* name) { return wanted.empty() || wanted.count(name) > 0; };
  GVariantBuilder builder;
  glib().g_variant_builder_init(&builder, variant_type("a{sv}"));
  if (item.separator) {
    if (want("type")) glib().g_variant_builder_add(&builder, "{sv}", "type", glib().g_variant_new_string("separator"));
  } else {
    if (want("label"))
      glib().g_variant_builder_add(&builder, "{sv}", "label", glib().g_variant_new_string(item.label.c_str()));
    if (want("enabled"))
      glib().g_variant_builder_add(&builder, "{sv}", "enabled", glib().g_variant_new_boolean(item.enabled));
  }
  return glib().g_variant_builder_end(&builder);
}

GVariant* item_node(const ViewItem& item, const std::set<std::string>& wanted) {
  // The children are an empty array: the menu has one level, and only the root in GetLayout has
  // entries below it.
  return glib().g_variant_new("(i@a{sv}@av)", item.id, item_properties(item, wanted),
                              glib().g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0));
}

std::set<std::string> string_set(GVariant* strings) {
  std::set<std::string> out;
  GVariantIter iter;
  // The "&s" in the loop below borrows each string from the variant. The set stores copies, so the
  // caller may release the variant right after this call.
  glib().g_variant_iter_init(&iter, strings);
  const gchar* s = nullptr;
  while (glib().g_variant_iter_next(&iter, "&s", &s)) out.insert(s);
  return out;
}

// The pointer leads into the vector, so it holds only while the vector is alive and unchanged.
const ViewItem* find(const std::vector<ViewItem>& items, gint32 id) {
  for (const auto& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

// Answers the invocation with an error, which finishes it; the caller must return without
// answering again.
void unknown_id(GDBusMethodInvocation* invocation, gint32 id) {
  glib().g_dbus_method_invocation_return_error(invocation, glib().g_dbus_error_quark(), G_DBUS_ERROR_INVALID_ARGS,
                                               "Unknown menu item id %d", id);
}

// A "clicked" event on an enabled item; false when the id is unknown.
bool handle_event(Impl& impl, const std::vector<ViewItem>& items, gint32 id, const char* event_id) {
  const ViewItem* item = find(items, id);
  if (!item) return false;
  // Other events, and clicks on a separator or a disabled item, count as handled because the id is
  // known. The desktop may still show a menu from before the item was disabled.
  if (std::string_view(event_id) != "clicked" || item->separator || !item->enabled) return true;
  // Runs on the GDBus thread, and the lock may leave this function holding the last reference to
  // the icon; the destructor of StatusNotifier allows for that.
  if (auto icon = impl.tray.lock()) icon->deliver_menu_choice(item->model_id);
  return true;
}

// Each branch must answer the invocation exactly once, with a value or an error, because the
// caller waits for the reply. Variants fetched with "@" are references of this function's own and
// are released here; those borrowed with "&s" are not.
void on_menu_call(Impl& impl, const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
  const std::string_view name(method);
  auto items = impl.view();
  if (name == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    glib().g_variant_get(params, "(ii@as)", &parent, &depth, &names);
    const auto wanted = string_set(names);
    glib().g_variant_unref(names);
    GVariant* layout = nullptr;
    // Id 0 is the root. Depth 0 asks for it without its children; other depths, -1 among them,
    // give all the entries, since there is only one level.
    if (parent == 0) {
      GVariantBuilder children;
      glib().g_variant_builder_init(&children, variant_type("av"));
      if (depth != 0)
        for (const auto& item : items) glib().g_variant_builder_add(&children, "v", item_node(item, wanted));
      GVariantBuilder props;
      glib().g_variant_builder_init(&props, variant_type("a{sv}"));
      // Sent whatever property names were asked for: it marks the root as having a menu below it.
      glib().g_variant_builder_add(&props, "{sv}", "children-display", glib().g_variant_new_string("submenu"));
      layout = glib().g_variant_new("(i@a{sv}@av)", 0, glib().g_variant_builder_end(&props),
                                    glib().g_variant_builder_end(&children));
    } else if (const ViewItem* item = find(items, parent)) {
      // An entry asked for by its own id comes back alone, with no children.
      layout = item_node(*item, wanted);
    } else {
      unknown_id(invocation, parent);
      return;
    }
    glib().g_dbus_method_invocation_return_value(invocation,
                                                 glib().g_variant_new("(u@(ia{sv}av))", impl.revision, layout));
  } else if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    glib().g_variant_get(params, "(@ai@as)", &ids, &names);
    const auto wanted = string_set(names);
    std::vector<gint32> asked;
    GVariantIter iter;
    glib().g_variant_iter_init(&iter, ids);
    gint32 id = 0;
    while (glib().g_variant_iter_next(&iter, "i", &id)) asked.push_back(id);
    glib().g_variant_unref(ids);
    glib().g_variant_unref(names);
    GVariantBuilder out;
    glib().g_variant_builder_init(&out, variant_type("a(ia{sv})"));
    for (const auto& item : items) {
      // An empty id list asks for all items. The loop walks the items and not the ids, so unknown
      // ids are skipped and the reply is in menu order.
      if (!asked.empty() && std::find(asked.begin(), asked.end(), item.id) == asked.end()) continue;
      glib().g_variant_builder_add(&out, "(i@a{sv})", item.id, item_properties(item, wanted));
    }
    glib().g_dbus_method_invocation_return_value(
        invocation, glib().g_variant_new("(@a(ia{sv}))", glib().g_variant_builder_end(&out)));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    glib().g_variant_get(params, "(i&s)", &id, &property);
    const ViewItem* item = find(items, id);
    if (!item) return unknown_id(invocation, id);
    // The new variant is floating and no container takes it, so ref_sink makes it this function's
    // to release.
    GVariant* props = glib().g_variant_ref_sink(item_properties(*item, {property}));
    // The result has its own reference and is already unwrapped from the "v" of the dictionary, so
    // props can go before it is used.
    GVariant* value = glib().g_variant_lookup_value(props, property, nullptr);
    glib().g_variant_unref(props);
    // Null when the item does not have the property, such as "label" on a separator.
    if (!value) {
      glib().g_dbus_method_invocation_return_error(invocation, glib().g_dbus_error_quark(), G_DBUS_ERROR_INVALID_ARGS,
                                                   "Menu item %d has no property %s", id, property);
      return;
    }
    glib().g_dbus_method_invocation_return_value(invocation, glib().g_variant_new("(v)", value));
    // The "(v)" tuple took its own reference, so this one is still ours to drop.
    glib().g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event_id = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // event_id points into params and needs no free, while data is a new reference even though its
    // value is not used.
    glib().g_variant_get(params, "(i&s@vu)", &id, &event_id, &data, &timestamp);
    glib().g_variant_unref(data);
    if (!handle_event(impl, items, id, event_id)) return unknown_id(invocation, id);
    glib().g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "EventGroup") {
    GVariant* events = nullptr;
    glib().g_variant_get(params, "(@a(isvu))", &events);
    GVariantBuilder errors;
    glib().g_variant_builder_init(&errors, variant_type("ai"));
    GVariantIter iter;
    glib().g_variant_iter_init(&iter, events);
    gint32 id = 0;
    const gchar* event_id = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // The iterator hands out a new data reference on each round, so it is released inside the
    // loop.
    while (glib().g_variant_iter_next(&iter, "(i&s@vu)", &id, &event_id, &data, &timestamp)) {
      glib().g_variant_unref(data);
      // An unknown id goes into the reply and the remaining events are still handled: with only
      // item 1 known, clicks on 1 and 99 deliver the first and answer [99].
      if (!handle_event(impl, items, id, event_id)) glib().g_variant_builder_add(&errors, "i", id);
    }
    glib().g_variant_unref(events);
    glib().g_dbus_method_invocation_return_value(invocation,
                                                 glib().g_variant_new("(@ai)", glib().g_variant_builder_end(&errors)));
  } else if (name == "AboutToShow") {
    // False tells the desktop that the layout it has needs no refresh; menu_changed announces
    // changes with LayoutUpdated.
    glib().g_dbus_method_invocation_return_value(invocation, glib().g_variant_new("(b)", FALSE));
  } else {
    glib().g_dbus_method_invocation_return_error(invocation, glib().g_dbus_error_quark(), G_DBUS_ERROR_UNKNOWN_METHOD,
                                                 "Unknown method %s", method);
  }
}

// The test groups as (!icon || icon->visible()), so an icon that is gone counts as "Active".
const char* status_text(const TrayIcon* icon) { return !icon || icon->visible() ? "Active" : "Passive"; }

// Gives a new floating variant of the type declared in kIntrospection, or nullptr for an unknown
// name, which the caller must turn into an error. The lock holds the icon for the whole lookup;
// once the icon is gone, neutral values are answered.
GVariant* item_property(Impl& impl, std::string_view name) {
  auto icon = impl.tray.lock();
  const std::string tooltip = icon ? icon->tooltip() : std::string();
  if (name == "Category") return glib().g_variant_new_string("ApplicationStatus");
  if (name == "Id") return glib().g_variant_new_string(icon ? icon->id().c_str() : "");
  if (name == "Title") return glib().g_variant_new_string(tooltip.c_str());
  if (name == "Status") return glib().g_variant_new_string(status_text(icon.get()));
  if (name == "WindowId") return glib().g_variant_new_int32(0);
  // A file icon is named by its absolute path, which the desktop loads.
  if (name == "IconName") return glib().g_variant_new_string(icon ? icon->image().file.c_str() : "");
  if (name == "OverlayIconName" || name == "AttentionIconName") return glib().g_variant_new_string("");
  if (name == "IconPixmap") return pixmaps(icon ? icon->image() : TrayImage{});
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  // The tooltip goes into the third field, the title; the icon name, the pixmaps and the longer
  // text stay empty. The Title property above shows the same string.
  if (name == "ToolTip") return glib().g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip.c_str(), "");
  // A menu-only item opens its menu on a left click too.
  if (name == "ItemIsMenu") return glib().g_variant_new_boolean(!icon || icon->show_menu_on_left_click());
  if (name == "Menu") return glib().g_variant_new_object_path(kDbusMenuPath);
  if (name == "XAyatanaLabel") return glib().g_variant_new_string(icon ? icon->title().c_str() : "");
  if (name == "XAyatanaLabelGuide") return glib().g_variant_new_string("");
  return nullptr;
}

// Activate (a left click), SecondaryActivate (middle) and ContextMenu
// (right) reach the model's handler when it has one; otherwise they are
// left to the desktop's defaults.
void on_item_call(Impl& impl, std::string_view method, GVariant* params) {
  auto icon = impl.tray.lock();
  if (!icon || !icon->handles_icon_events()) return;
  TrayIconEvent event;
  if (method == "Activate") {
    event.button = TrayIconEvent::Button::Left;
  } else if (method == "SecondaryActivate") {
    event.button = TrayIconEvent::Button::Middle;
  } else if (method == "ContextMenu") {
    event.button = TrayIconEvent::Button::Right;
  } else {
    // Scroll ends here, before the arguments are read.
    return;
  }
  // Only valid for the three methods above, which carry two integers; Scroll carries an integer
  // and a string.
  glib().g_variant_get(params, "(ii)", &event.x, &event.y);
  icon->deliver_icon_event(event);
}

GVariant* menu_property(std::string_view name) {
  if (name == "Version") return glib().g_variant_new_uint32(3);
  if (name == "TextDirection") return glib().g_variant_new_string("ltr");
  if (name == "Status") return glib().g_variant_new_string("normal");
  if (name == "IconThemePath") return glib().g_variant_new_strv(nullptr, 0);
  return nullptr;
}

void register_with_watcher(Impl& impl) {
  // The name and the watcher can arrive in either order. Both callbacks call this, and the one
  // that comes second gets through. A watcher that returns later gets the item registered again.
  if (!impl.name_owned || !impl.watcher_present) return;
  // Asynchronous, so the loop goes on while the watcher answers. The callback uses only the
  // connection it is given, not the Impl, and a refusal is logged without a retry.
  glib().g_dbus_connection_call(
      impl.connection, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      glib().g_variant_new("(s)", impl.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* reply =
            glib().g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), result, &error);
        if (reply) {
          glib().g_variant_unref(reply);
        } else {
          log::warn(kStatusNotifierTarget, "Tray: StatusNotifierWatcher refused the item: {}", take_message(error));
        }
      },
      nullptr);
}

GDBusNodeInfo* introspection() {
  // Parsed once and kept for the life of the process, shared by the threads of all icons; the
  // language makes the first initialization of a static thread-safe.
  static GDBusNodeInfo* info = glib().g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// Whether the session can have a bus at all. Asking GLib when it has none
// starts a thread of GLib's own, and GLib ends the process when it cannot
// start one: without a bus that risk is not worth taking.
bool session_bus_possible() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    // With the error code, a path that cannot be examined counts as no bus here instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) return true;
  }
  // GLib may start a bus for an X11 session.
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

// Why an icon without a context is not shown: GLib could not be loaded, or
// the session has no bus.
void log_not_shown(const Impl& impl) {
  if (!impl.unavailable.empty()) {
    log::warn(kStatusNotifierTarget, "Tray: {}; the tray icon is not shown on the desktop", impl.unavailable);
  } else {
    log::info(kStatusNotifierTarget, "Tray: no session bus (none is set for this session); the tray icon is not "
                                     "shown on the desktop");
  }
}

// The icon's D-Bus thread; impl.context is set.
void serve(Impl& impl) {
  // Must come first: GDBus delivers calls and name callbacks to the context that is the thread's
  // default when they are registered. Without it they would go to the global default context,
  // which this thread does not run.
  glib().g_main_context_push_thread_default(impl.context);
  GError* error = nullptr;
  std::string address;
  // An address given in the options replaces the search for the session bus.
  if (impl.bus_address) {
    address = *impl.bus_address;
  } else if (gchar* found = glib().g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    address = found;
    glib().g_free(found);
  }
  if (!address.empty()) {
    // Opening by address gives this icon a connection of its own, which the end of this function
    // can close without touching others. Such a connection has to ask for authentication and for
    // the message bus handshake through these flags.
    impl.connection = glib().g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (!impl.connection) {
    log::info(kStatusNotifierTarget, "Tray: no session bus ({}); the tray icon is not shown on the desktop",
              take_message(error));
    // Undoes the push on this early way out. Jobs posted from now on are not run; they are freed
    // together with the context.
    glib().g_main_context_pop_thread_default(impl.context);
    return;
  }

  static const GDBusInterfaceVTable item_vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        // The handler returns nothing, so the empty reply below is sent even when the call had no
        // effect; none of the item's methods declares an output.
        on_item_call(*static_cast<Impl*>(data), method, params);
        glib().g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** out_error,
         gpointer data) -> GVariant* {
        GVariant* value = item_property(*static_cast<Impl*>(data), name);
        // GDBus requires the error to be set whenever the getter returns null.
        if (!value)
          glib().g_set_error(out_error, glib().g_dbus_error_quark(), G_DBUS_ERROR_UNKNOWN_PROPERTY,
                             "Unknown property %s", name);
        return value;
      },
      nullptr,
      {}};
  static const GDBusInterfaceVTable menu_vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        on_menu_call(*static_cast<Impl*>(data), method, params, invocation);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** out_error,
         gpointer) -> GVariant* {
        GVariant* value = menu_property(name);
        if (!value)
          glib().g_set_error(out_error, glib().g_dbus_error_quark(), G_DBUS_ERROR_UNKNOWN_PROPERTY,
                             "Unknown property %s", name);
        return value;
      },
      nullptr,
      {}};
  // Passes the Impl as a plain pointer. That holds because this thread keeps it alive and
  // unregisters the objects before it ends.
  guint item_id = glib().g_dbus_connection_register_object(
      impl.connection, kStatusNotifierItemPath,
      glib().g_dbus_node_info_lookup_interface(introspection(), kItemInterface), &item_vtable, &impl, nullptr, &error);
  // An id of 0 means failure. The icon then goes on with what could be exported, and the teardown
  // skips that id.
  if (!item_id) log::warn(kStatusNotifierTarget, "Tray: could not export the tray item: {}", take_message(error));
  guint menu_id = glib().g_dbus_connection_register_object(
      impl.connection, kDbusMenuPath, glib().g_dbus_node_info_lookup_interface(introspection(), kMenuInterface),
      &menu_vtable, &impl, nullptr, &error);
  if (!menu_id) log::warn(kStatusNotifierTarget, "Tray: could not export the tray menu: {}", take_message(error));

  // Requested after both objects are exported, so that they are already there when the desktop
  // sees the name. DO_NOT_QUEUE reports a name that is taken at once instead of waiting for it.
  guint own_id = glib().g_bus_own_name_on_connection(
      impl.connection, impl.bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        self.name_owned = true;
        register_with_watcher(self);
      },
      [](GDBusConnection*, const gchar* name, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        if (self.name_owned || self.connection) log::warn(kStatusNotifierTarget, "Tray: lost the bus name {}", name);
        self.name_owned = false;
      },
      &impl, nullptr);
  // Fires again each time a watcher (a panel that restarted) takes the name.
  guint watch_id = glib().g_bus_watch_name_on_connection(
      impl.connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto& self = *static_cast<Impl*>(data);
        // Kept up to date here and in the callback for the watcher's disappearance, so a name
        // gained later knows whether to register.
        self.watcher_present = true;
        register_with_watcher(self);
      },
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->watcher_present = false; }, &impl,
      nullptr);

  // Runs until the destructor's quit job. A quit posted before this line is not lost, because it
  // waits in the queue that only this loop runs.
  glib().g_main_loop_run(impl.loop);

  // Torn down before the connection closes: first the name callbacks, then the objects, all of
  // which point to impl.
  glib().g_bus_unwatch_name(watch_id);
  glib().g_bus_unown_name(own_id);
  if (menu_id) glib().g_dbus_connection_unregister_object(impl.connection, menu_id);
  if (item_id) glib().g_dbus_connection_unregister_object(impl.connection, item_id);
  glib().g_dbus_connection_close_sync(impl.connection, nullptr, nullptr);
  glib().g_object_unref(impl.connection);
  // The jobs drained below test this pointer and skip their signals.
  impl.connection = nullptr;
  // Drain what the unwatch and unown left queued before the context goes.
  while (glib().g_main_context_iteration(impl.context, FALSE)) {
  }
  glib().g_main_context_pop_thread_default(impl.context);
}

// The application's side of the icon. Its change methods only post jobs, so neither the Impl's
// D-Bus state nor the connection is touched outside the GDBus thread, and a slow bus does not
// block the caller.
class StatusNotifier final : public TrayPresenter {
 public:
  // Throws std::system_error when its thread cannot be started.
  explicit StatusNotifier(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
    // Without a context there is nothing to serve, and no thread: every
    // post() to such an icon is dropped.
    if (!impl_->context) {
      log_not_shown(*impl_);
      return;
    }
    // The thread gets its own shared_ptr, so the Impl survives a detach in the destructor.
    thread_ = std::thread([impl = impl_] { serve(*impl); });
  }
  ~StatusNotifier() override {
    // There is no thread when there was no context, and so nothing to stop.
    if (!thread_.joinable()) return;
    post(impl_.get(), [](Impl& impl) { glib().g_main_loop_quit(impl.loop); });
    // The last owner of the icon may be a click handled on the GDBus thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread that joins itself gets an exception, which would end the process from a
      // destructor. Detached, it returns from the click into the loop, meets the quit job and
      // finishes serve() with its own reference to the Impl.
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void menu_changed() override {
    post(impl_.get(), [](Impl& impl) {
      // Null when connecting failed or serve() is already shutting down.
      if (!impl.connection) return;
      // Raised before the signal, so a GetLayout that follows reports the announced number: the
      // first change announces 2. The parent 0 in the signal means that the whole menu changed.
      ++impl.revision;
      glib().g_dbus_connection_emit_signal(impl.connection, nullptr, kDbusMenuPath, kMenuInterface, "LayoutUpdated",
                                           glib().g_variant_new("(ui)", impl.revision, 0), nullptr);
    });
  }

  // Both the Title and the ToolTip property are made from the tooltip, so both signals are sent.
  // They carry no arguments; the desktop reads the properties again.
  void tooltip_changed() override { item_signal([](Impl&) -> GVariant* { return nullptr; }, {"NewTitle", "NewToolTip"}); }
  void icon_changed() override { item_signal([](Impl&) -> GVariant* { return nullptr; }, {"NewIcon"}); }
  void title_changed() override {
    item_signal(
        [](Impl& impl) -> GVariant* {
          auto icon = impl.tray.lock();
          // The label is read when the job runs, not when it is posted, so after several quick
          // changes each signal carries the latest text. The empty second string is the label
          // guide.
          return glib().g_variant_new("(ss)", icon ? icon->title().c_str() : "", "");
        },
        {"XAyatanaNewLabel"});
  }
  void status_changed() override {
    item_signal(
        [](Impl& impl) -> GVariant* {
          auto icon = impl.tray.lock();
          return glib().g_variant_new("(s)", status_text(icon.get()));
        },
        {"NewStatus"});
  }

 private:
  // Emits each of `signals` on the item, with the arguments `args` makes
  // there (none when it gives null).
  void item_signal(GVariant* (*args)(Impl&), std::initializer_list<const char*> signals) {
    // Copies the pointers, because the array behind an initializer_list ends with the caller's
    // statement while the job runs later. The names must be string literals, as they are in the
    // calls above.
    post(impl_.get(), [args, names = std::vector<const char*>(signals)](Impl& impl) {
      if (!impl.connection) return;
      // args runs once for each signal, because emitting consumes the floating variant; one
      // variant could not serve two signals.
      for (const char* signal : names)
        glib().g_dbus_connection_emit_signal(impl.connection, nullptr, kStatusNotifierItemPath, kItemInterface, signal,
                                             args(impl), nullptr);
    });
  }

  std::shared_ptr<Impl> impl_;
  std::thread thread_;
};

}  // namespace

// Moves alpha to the front of each pixel: the bytes 11 22 33 ff become ff 11 22 33. Written byte
// by byte, the result does not depend on the host's byte order.
std::string argb32_from_rgba(const std::vector<unsigned char>& rgba) {
  // A size that is not a whole number of pixels gives an empty string, which pixmaps() treats as
  // no image.
  if (rgba.size() % 4 != 0) return {};
  std::string argb(rgba.size(), '\0');
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    argb[i] = static_cast<char>(rgba[i + 3]);
    argb[i + 1] = static_cast<char>(rgba[i]);
    argb[i + 2] = static_cast<char>(rgba[i + 1]);
    argb[i + 3] = static_cast<char>(rgba[i + 2]);
  }
  return argb;
}

Result<std::unique_ptr<TrayPresenter>> start_status_notifier(std::weak_ptr<TrayIcon> tray,
                                                             StatusNotifierOptions options) {
  // Gives each icon of the process its own bus name: in process 4211 the first ends in "-4211-1"
  // and the second in "-4211-2". Atomic, so icons may be started from several threads.
  static std::atomic<unsigned> counter{0};
  auto impl = std::make_shared<Impl>();
  impl->tray = std::move(tray);
  impl->bus_address = std::move(options.bus_address);
  impl->bus_name = quorvel::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++counter);
  // An explicit address is tried even when the session shows no sign of a bus. If neither holds,
  // GLib is not loaded here and the context stays null.
  if (impl->bus_address || session_bus_possible()) {
    if (auto loaded = platform::glib_library()) {
      impl->context = glib().g_main_context_new();
      impl->loop = glib().g_main_loop_new(impl->context, FALSE);
    } else {
      // Not an error for the caller: it still gets a presenter, which logs this reason and ignores
      // changes.
      impl->unavailable = std::move(loaded).error();
    }
  }
  try {
    // The constructor starts the thread, so the Impl must be completely filled in before this
    // line.
    return std::unique_ptr<TrayPresenter>(std::make_unique<StatusNotifier>(std::move(impl)));
  } catch (const std::system_error& e) {
    return Errf("cannot start the tray icon's D-Bus thread: {}", e.what());
  }
}

}  // namespace quorvel::framework
