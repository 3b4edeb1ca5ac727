// The desktop side of a tray icon: an org.kde.StatusNotifierItem at
// "/StatusNotifierItem" with its menu as com.canonical.dbusmenu at
// "/MenuBar", under the bus name "org.kde.StatusNotifierItem-<pid>-<n>".
// A thread of its own runs GDBus on a private main context; it registers
// the item with org.kde.StatusNotifierWatcher whenever that name gains an
// owner. A "clicked" event on an enabled item reaches the model's
// deliver_menu_choice(); Activate, SecondaryActivate and ContextMenu reach
// deliver_icon_event() when the model has a handler for them. The model's
// title is the item's "XAyatanaLabel", a hidden icon has the status
// "Passive", a file icon is named by its path ("IconName"), and "ItemIsMenu"
// says whether a left click opens the menu. Without a session bus the
// thread logs one info line and ends, and without GLib one warning; the
// model then works alone.
// GLib is loaded only when a bus may be there.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/tray.h"

namespace quorvel::framework {

struct StatusNotifierOptions {
  // The session bus unless given.
  std::optional<std::string> bus_address;
};

inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kDbusMenuPath = "/MenuBar";

// Starts showing `tray`; the returned presenter stops when destroyed.
// Fails when its thread cannot be started.
Result<std::unique_ptr<TrayPresenter>> start_status_notifier(std::weak_ptr<TrayIcon> tray,
                                                             StatusNotifierOptions options = {});

// RGBA pixels as StatusNotifierItem pixmap bytes: ARGB32 in network byte
// order. Empty when `rgba` is no whole number of pixels.
std::string argb32_from_rgba(const std::vector<unsigned char>& rgba);

}  // namespace quorvel::framework
