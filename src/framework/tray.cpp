#include "framework/tray.h"

#include <atomic>
#include <set>

#include <fmt/format.h>

#include "framework/app_core.h"

namespace quorvel::framework {

MenuItem menu_item(std::string id, std::string text, bool enabled) {
  return MenuItem{std::move(id), std::move(text), enabled};
}

MenuItem menu_item_generated(std::string text, bool enabled) {
  static std::atomic<unsigned long> counter{0};
  return MenuItem{fmt::format("__generated_menu_item_{}", ++counter), std::move(text), enabled};
}

Result<Menu> Menu::with_items(std::vector<MenuEntry> entries) {
  std::set<std::string> ids;
  for (auto& e : entries) {
    auto* item = std::get_if<MenuItem>(&e);
    if (item && !ids.insert(item->id).second) return Errf("duplicate menu item id '{}'", item->id);
  }
  Menu menu;
  menu.entries_ = std::move(entries);
  return menu;
}

TrayIcon::TrayIcon(std::weak_ptr<AppCore> core, TrayConfig config)
    : core_(std::move(core)),
      id_(std::move(config.id)),
      tooltip_(std::move(config.tooltip)),
      icon_(std::move(config.icon)),
      menu_(std::move(config.menu)),
      handler_(std::move(config.on_menu_event)) {}

TrayIcon::~TrayIcon() { presenter_.reset(); }

void TrayIcon::set_presenter(std::unique_ptr<TrayPresenter> presenter) { presenter_ = std::move(presenter); }

std::string TrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

std::vector<unsigned char> TrayIcon::icon() const {
  std::lock_guard lock(mutex_);
  return icon_;
}

Menu TrayIcon::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

unsigned long TrayIcon::menu_revision() const {
  std::lock_guard lock(mutex_);
  return menu_revision_;
}

Status TrayIcon::set_menu(Menu menu) {
  {
    std::lock_guard lock(mutex_);
    menu_ = std::move(menu);
    ++menu_revision_;
  }
  if (presenter_) presenter_->menu_changed();
  return Ok();
}

Status TrayIcon::set_tooltip(std::string tooltip) {
  {
    std::lock_guard lock(mutex_);
    tooltip_ = std::move(tooltip);
  }
  if (presenter_) presenter_->tooltip_changed();
  return Ok();
}

bool TrayIcon::deliver_menu_choice(std::string id) {
  auto core = core_.lock();
  if (!core) return false;
  MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (!handler) return true;
  return core->loop.post([core, handler, id = std::move(id)] { handler(AppHandle(core), MenuEvent{id}); });
}

}  // namespace quorvel::framework
