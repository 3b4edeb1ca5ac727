// The tray icon model: an icon under an id with a tooltip and a context menu
// of items and separators that is replaced as a whole. Menu choices reach
// one handler on the main thread. A presenter (the desktop tray of
// status_notifier.h) shows the model and drives it through
// deliver_menu_choice().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quorvel::framework {

struct AppCore;
class AppHandle;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};
struct MenuSeparator {};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;

// An item with a fixed identifier.
MenuItem menu_item(std::string id, std::string text, bool enabled = true);
// An item whose identifier the framework generates (no handler matches it).
MenuItem menu_item_generated(std::string text, bool enabled = true);

class Menu {
 public:
  Menu() = default;
  // Fails when two items share an identifier.
  static Result<Menu> with_items(std::vector<MenuEntry> entries);
  const std::vector<MenuEntry>& entries() const { return entries_; }

 private:
  std::vector<MenuEntry> entries_;
};

struct MenuEvent {
  std::string id;
};

using MenuHandler = std::function<void(AppHandle app, const MenuEvent& event)>;

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<unsigned char> icon;
  Menu menu;
  MenuHandler on_menu_event;
};

// Shows a tray icon somewhere; told after each change of the model, on the
// thread that made it. Must not block.
class TrayPresenter {
 public:
  virtual ~TrayPresenter() = default;
  virtual void menu_changed() = 0;
  virtual void tooltip_changed() = 0;
};

class TrayIcon : public std::enable_shared_from_this<TrayIcon> {
 public:
  TrayIcon(std::weak_ptr<AppCore> core, TrayConfig config);
  ~TrayIcon();

  // Set once, before the icon is shared with other threads.
  void set_presenter(std::unique_ptr<TrayPresenter> presenter);

  const std::string& id() const { return id_; }
  std::string tooltip() const;
  std::vector<unsigned char> icon() const;
  Menu menu() const;
  // How many times the menu has been replaced.
  unsigned long menu_revision() const;

  // Replaces the whole menu.
  Status set_menu(Menu menu);
  Status set_tooltip(std::string tooltip);

  // What the desktop does when the user picks a menu item: the handler runs
  // on the main thread. False when the application no longer runs.
  bool deliver_menu_choice(std::string id);

 private:
  std::weak_ptr<AppCore> core_;
  const std::string id_;
  mutable std::mutex mutex_;
  std::string tooltip_;
  std::vector<unsigned char> icon_;
  Menu menu_;
  unsigned long menu_revision_ = 0;
  MenuHandler handler_;
  std::unique_ptr<TrayPresenter> presenter_;
};

}  // namespace quorvel::framework
