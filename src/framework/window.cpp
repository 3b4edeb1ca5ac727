/*
 * Keeps the state of one window and applies the changes asked of it, without drawing anything.
 * Getters and setters take the window's mutex, and the public setters first ask check_alive(), so
 * a destroyed window refuses changes but can still be read. Closing runs as a task on the
 * application's loop.
 */
#include "framework/window.h"

#include "framework/app_core.h"

namespace quorvel::framework {

Window::Window(std::weak_ptr<AppCore> core, WindowConfig config)
    : core_(std::move(core)), config_(std::move(config)), visible_(config_.visible), title_(config_.title) {}

bool Window::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool Window::is_minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}

bool Window::is_focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

std::string Window::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

bool Window::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

// The caller must already hold mutex_, which is not recursive and so must not be locked again
// here.
Status Window::check_alive() const {
  if (destroyed_) return Errf("window '{}' has been destroyed", config_.label);
  return Ok();
}

Status Window::hide() {
  std::lock_guard lock(mutex_);
  TRY(check_alive());
  visible_ = false;
  // A hidden window gives up the focus, and show() does not bring it back.
  focused_ = false;
  return Ok();
}

Status Window::show() {
  std::lock_guard lock(mutex_);
  TRY(check_alive());
  visible_ = true;
  return Ok();
}

Status Window::unminimize() {
  std::lock_guard lock(mutex_);
  TRY(check_alive());
  minimized_ = false;
  return Ok();
}

Status Window::minimize() {
  std::lock_guard lock(mutex_);
  TRY(check_alive());
  minimized_ = true;
  focused_ = false;
  return Ok();
}

Status Window::set_focus() {
  std::lock_guard lock(mutex_);
  TRY(check_alive());
  focused_ = true;
  return Ok();
}

Status Window::set_title(std::string title) {
  std::lock_guard lock(mutex_);
  TRY(check_alive());
  title_ = std::move(title);
  return Ok();
}

Status Window::eval(const std::string& script) {
  std::lock_guard lock(mutex_);
  TRY(check_alive());
  scripts_.push_back(script);
  return Ok();
}

std::vector<std::string> Window::evaluated_scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

void Window::mark_destroyed() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
  visible_ = false;
  focused_ = false;
}

void Window::request_close() {
  auto core = core_.lock();
  if (!core) return;
  auto self = shared_from_this();
  // The captured pointers keep the core and the window alive until the task has run, even after
  // the list drops its reference.
  core->loop.post([core, self] {
    WindowEvent close(WindowEvent::Kind::CloseRequested);
    core->handle_window_event(*self, close);
    if (close.close_prevented()) return;
    {
      // Locked for the removal only, so the event hook runs without the core's mutex held.
      std::lock_guard lock(core->mutex);
      std::erase(core->windows, self);
    }
    // Comes before the Destroyed event, so its handler already finds the window destroyed.
    self->mark_destroyed();
    WindowEvent destroyed(WindowEvent::Kind::Destroyed);
    core->handle_window_event(*self, destroyed);
  });
}

}  // namespace quorvel::framework
