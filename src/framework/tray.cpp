/*
 * Holds the state of a tray icon and passes it between the application and a presenter that draws
 * it. Changes made after construction go through update(), which alters a field under the mutex
 * and then tells the presenter, which can read the new value back through the getters. User events
 * travel the other way: the deliver methods copy a handler and post it to the main loop. retire()
 * ends this for good: later updates fail, and the presenter and the image are let go.
 */
#include "framework/tray.h"

#include <atomic>
#include <cmath>
#include <set>
#include <utility>

#include "base/format.h"
#include "framework/app_core.h"

namespace quorvel::framework {

MenuItem menu_item(std::string id, std::string text, bool enabled) {
  return MenuItem{std::move(id), std::move(text), enabled};
}

MenuItem menu_item_generated(std::string text, bool enabled) {
  // Shared by all callers and atomic, so items made on different threads still get different
  // numbers; the first id ends in 1.
  static std::atomic<unsigned long> counter{0};
  return MenuItem{quorvel::format("__generated_menu_item_{}", ++counter), std::move(text), enabled};
}

// Only entries that hold a MenuItem take part in the check, and an empty id counts like any other.
// Ids "a", "b", "a" fail at the third entry, before anything is moved into a menu.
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

TrayImage TrayImage::square(std::vector<unsigned char> rgba) {
  const std::size_t pixels = rgba.size() / 4;
  // Rounding absorbs any floating-point error in the root, and the multiplication below then
  // proves the side exact. 1024 bytes are 256 pixels and give side 16; 48 bytes are 12 pixels,
  // round to side 3, and 9 is not 12, so the image is empty.
  const auto side = static_cast<std::uint32_t>(std::lround(std::sqrt(static_cast<double>(pixels))));
  if (rgba.empty() || rgba.size() % 4 != 0 || std::size_t{side} * side != pixels) return {};
  return TrayImage{std::move(rgba), side, side};
}

namespace {

// A file written for an icon goes with the icon.
void drop_file_of(const TrayImage& image) {
  if (!image.owns_file || image.file.empty()) return;
  // With an error code, remove() reports a failure, such as a missing file, without throwing; the
  // destructor relies on that.
  std::error_code ec;
  std::filesystem::remove(image.file, ec);
}

constexpr const char* kRetired = "the tray icon was removed";

}  // namespace

// A ready image in the config wins over raw icon bytes, which must form a square or leave the
// image empty.
TrayIcon::TrayIcon(std::weak_ptr<AppCore> core, TrayConfig config)
    : core_(std::move(core)),
      id_(std::move(config.id)),
      made_by_page_(config.made_by_page),
      tooltip_(std::move(config.tooltip)),
      image_(config.image ? std::move(*config.image) : TrayImage::square(std::move(config.icon))),
      title_(std::move(config.title)),
      show_menu_on_left_click_(config.show_menu_on_left_click),
      file_folder_(std::move(config.file_folder)),
      menu_(std::move(config.menu)),
      handler_(std::move(config.on_menu_event)),
      icon_handler_(std::move(config.on_icon_event)) {}

TrayIcon::~TrayIcon() {
  // Lets go of the presenter before the file it may be showing is deleted.
  presenter_.reset();
  drop_file_of(image_);
}

void TrayIcon::set_presenter(std::unique_ptr<TrayPresenter> presenter) { presenter_ = std::move(presenter); }

// Like the getters below, returns a copy made under the lock, so the caller's value stays
// unchanged when another thread updates the icon.
std::string TrayIcon::tooltip() const {
  std::lock_guard lock(mutex_);
  return tooltip_;
}

std::vector<unsigned char> TrayIcon::icon() const {
  std::lock_guard lock(mutex_);
  return image_.rgba;
}

TrayImage TrayIcon::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

std::string TrayIcon::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

bool TrayIcon::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool TrayIcon::show_menu_on_left_click() const {
  std::lock_guard lock(mutex_);
  return show_menu_on_left_click_;
}

bool TrayIcon::handles_icon_events() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(icon_handler_);
}

std::filesystem::path TrayIcon::file_folder() const {
  std::lock_guard lock(mutex_);
  return file_folder_;
}

Menu TrayIcon::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

unsigned long TrayIcon::menu_revision() const {
  std::lock_guard lock(mutex_);
  return menu_revision_;
}

bool TrayIcon::retired() const {
  std::lock_guard lock(mutex_);
  return retired_;
}

// `change` runs under the lock, and not at all once retired. `tell` runs after the lock is
// released, because a presenter may call getters that take the same mutex. The local shared
// pointer keeps the presenter alive even if retire() runs in between.
template <class Change, class Tell>
Status TrayIcon::update(Change change, Tell tell) {
  std::shared_ptr<TrayPresenter> presenter;
  {
    std::lock_guard lock(mutex_);
    if (retired_) return Err(kRetired);
    change();
    presenter = presenter_;
  }
  if (presenter) tell(*presenter);
  return Ok();
}

Status TrayIcon::set_menu(Menu menu) {
  return update(
      [&] {
        menu_ = std::move(menu);
        // Raised under the same lock as the menu, so a differing revision shows that the menu was
        // replaced.
        ++menu_revision_;
      },
      [](TrayPresenter& p) { p.menu_changed(); });
}

Status TrayIcon::set_tooltip(std::string tooltip) {
  return update([&] { tooltip_ = std::move(tooltip); }, [](TrayPresenter& p) { p.tooltip_changed(); });
}

Status TrayIcon::set_image(TrayImage image) {
  TrayImage previous;
  auto done = update(
      [&] {
        previous = std::exchange(image_, std::move(image));
      },
      [](TrayPresenter& p) { p.icon_changed(); });
  if (!done) {
    // The change never ran, so `image` was not moved from and its file is still this method's to
    // remove.
    drop_file_of(image);
    return done;
  }
  // Waits until the presenter has been told of the new icon. When both images use the same path,
  // deleting the old file would delete the new one too.
  if (previous.file != this->image().file) drop_file_of(previous);
  return done;
}

Status TrayIcon::set_title(std::string title) {
  return update([&] { title_ = std::move(title); }, [](TrayPresenter& p) { p.title_changed(); });
}

Status TrayIcon::set_visible(bool visible) {
  return update([&] { visible_ = visible; }, [](TrayPresenter& p) { p.status_changed(); });
}

Status TrayIcon::set_show_menu_on_left_click(bool on_left) {
  return update([&] { show_menu_on_left_click_ = on_left; }, [](TrayPresenter& p) { p.status_changed(); });
}

// The presenter is told nothing; the new folder is seen at the next file_folder() call.
Status TrayIcon::set_file_folder(std::filesystem::path folder) {
  return update([&] { file_folder_ = std::move(folder); }, [](TrayPresenter&) {});
}

void TrayIcon::retire() {
  std::shared_ptr<TrayPresenter> presenter;
  TrayImage image;
  {
    std::lock_guard lock(mutex_);
    retired_ = true;
    presenter = std::move(presenter_);
    // Leaves an empty image behind, so a second retire() or the destructor finds no file to remove
    // again.
    image = std::exchange(image_, TrayImage{});
  }
  // Stops the presenter's thread, outside the lock its calls take.
  presenter.reset();
  drop_file_of(image);
}

namespace {

// Runs `handler` with `event` on the main thread; false when the
// application no longer runs.
template <class Handler, class Event>
bool post_to_main(const std::weak_ptr<AppCore>& weak, const Handler& handler, Event event) {
  auto core = weak.lock();
  if (!core) return false;
  // The task owns copies of the handler and event, and its shared pointer keeps the core alive
  // until the task is gone.
  return core->loop.post([core, handler, event = std::move(event)] { handler(AppHandle(core), event); });
}

}  // namespace

bool TrayIcon::deliver_menu_choice(std::string id) {
  MenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  // With nothing to run, the choice still counts as delivered while the application core exists;
  // deliver_icon_event() returns false in that case.
  if (!handler) return !core_.expired();
  return post_to_main(core_, handler, MenuEvent{std::move(id)});
}

bool TrayIcon::deliver_icon_event(const TrayIconEvent& event) {
  TrayIconHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = icon_handler_;
  }
  return handler && post_to_main(core_, handler, event);
}

}  // namespace quorvel::framework
