// The tray icon model: an icon under an id with a tooltip, a title, a
// visibility and a context menu of items and separators that is replaced as
// a whole. Menu choices, and clicks on the icon itself when it has a handler
// for them, reach their handler on the main thread. A presenter (the desktop
// tray of status_notifier.h) shows the model and drives it through
// deliver_menu_choice() and deliver_icon_event().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// What the icon shows: RGBA pixels, or an image file that the desktop reads
// itself. Empty: no icon.
struct TrayImage {
  std::vector<unsigned char> rgba{};  // width * height * 4 bytes, top row first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::filesystem::path file{};       // absolute; set instead of pixels
  // The file was written for this icon: it is removed once the icon no
  // longer shows it.
  bool owns_file = false;

  // A square RGBA image (width and height from its size); empty when the
  // bytes are no square image.
  static TrayImage square(std::vector<unsigned char> rgba);
  bool empty() const { return rgba.empty() && file.empty(); }
  bool operator==(const TrayImage&) const = default;
};

// A click on the icon itself, where the desktop says it happened (screen
// coordinates; 0 when it does not say).
struct TrayIconEvent {
  enum class Button { Left, Middle, Right };
  Button button = Button::Left;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

using TrayIconHandler = std::function<void(AppHandle app, const TrayIconEvent& event)>;

struct TrayConfig {
  std::string id;
  std::string tooltip;
  std::vector<unsigned char> icon;  // a square RGBA image
  Menu menu;
  MenuHandler on_menu_event;
  // Wins over `icon` when set.
  std::optional<TrayImage> image{};
  // Shown beside the icon where the desktop can (short, changing text).
  std::string title{};
  // Whether a left click opens the menu; when not, it reaches
  // `on_icon_event`.
  bool show_menu_on_left_click = true;
  // Clicks on the icon; without a handler they are left to the desktop.
  TrayIconHandler on_icon_event{};
  // Made by a page (plugin:tray|new), which may remove it again; the
  // program's own icons stay for the life of the process.
  bool made_by_page = false;
  // Where files written for the icon go; empty: the default folder of
  // whoever writes them.
  std::filesystem::path file_folder{};
};

// Shows a tray icon somewhere; told after each change of the model, on the
// thread that made it. Must not block.
class TrayPresenter {
 public:
  virtual ~TrayPresenter() = default;
  virtual void menu_changed() = 0;
  virtual void tooltip_changed() = 0;
  virtual void icon_changed() = 0;
  virtual void title_changed() = 0;
  // Visibility, and whether a left click opens the menu.
  virtual void status_changed() = 0;
};

class TrayIcon : public std::enable_shared_from_this<TrayIcon> {
 public:
  TrayIcon(std::weak_ptr<AppCore> core, TrayConfig config);
  ~TrayIcon();

  // Set once, before the icon is shared with other threads.
  void set_presenter(std::unique_ptr<TrayPresenter> presenter);

  const std::string& id() const { return id_; }
  bool made_by_page() const { return made_by_page_; }
  std::string tooltip() const;
  // The pixels of image() (empty for a file icon).
  std::vector<unsigned char> icon() const;
  TrayImage image() const;
  std::string title() const;
  bool visible() const;
  bool show_menu_on_left_click() const;
  // Whether clicks on the icon reach a handler of the model.
  bool handles_icon_events() const;
  std::filesystem::path file_folder() const;
  Menu menu() const;
  // How many times the menu has been replaced.
  unsigned long menu_revision() const;

  // Each fails once the icon was retired.
  // Replaces the whole menu.
  Status set_menu(Menu menu);
  Status set_tooltip(std::string tooltip);
  Status set_image(TrayImage image);
  Status set_title(std::string title);
  Status set_visible(bool visible);
  Status set_show_menu_on_left_click(bool on_left);
  // For files written later; the desktop is not told.
  Status set_file_folder(std::filesystem::path folder);

  // Takes the icon off the desktop for good (its presenter stops, a file
  // written for it goes); later changes fail. Not from the presenter's own
  // thread.
  void retire();
  bool retired() const;

  // What the desktop does when the user picks a menu item: the handler runs
  // on the main thread. False when the application no longer runs.
  bool deliver_menu_choice(std::string id);
  // The same for a click on the icon; false also without a handler.
  bool deliver_icon_event(const TrayIconEvent& event);

 private:
  // Applies `change` under the lock, then tells the presenter.
  template <class Change, class Tell>
  Status update(Change change, Tell tell);

  std::weak_ptr<AppCore> core_;
  const std::string id_;
  const bool made_by_page_;
  mutable std::mutex mutex_;
  std::string tooltip_;
  TrayImage image_;
  std::string title_;
  bool visible_ = true;
  bool show_menu_on_left_click_ = true;
  std::filesystem::path file_folder_;
  bool retired_ = false;
  Menu menu_;
  unsigned long menu_revision_ = 0;
  MenuHandler handler_;
  TrayIconHandler icon_handler_;
  std::shared_ptr<TrayPresenter> presenter_;
};

}  // namespace quorvel::framework
