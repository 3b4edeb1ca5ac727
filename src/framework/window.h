// The web-view window model. Headless here: it keeps the state the desktop
// would show (visible, minimised, focused) and the scripts it was asked to
// run; a real window layer drives the same model later.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::framework {

struct AppCore;

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  bool visible = true;
  // What the window's frame allows; the headless model only reports them.
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, always_on_top = false;
  std::string theme = "light";
};

class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  // Only meaningful for CloseRequested: the window stays open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  bool close_prevented_ = false;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  Window(std::weak_ptr<AppCore> core, WindowConfig config);

  const std::string& label() const { return config_.label; }
  const WindowConfig& config() const { return config_; }

  bool is_visible() const;
  bool is_minimized() const;
  bool is_focused() const;
  // The title as last set (the configured one at first).
  std::string title() const;

  // Each fails once the window has been destroyed.
  Status hide();
  Status show();
  Status unminimize();
  Status minimize();
  Status set_focus();
  Status set_title(std::string title);
  // Runs a script in the window's page.
  Status eval(const std::string& script);

  // Scripts run so far, oldest first.
  std::vector<std::string> evaluated_scripts() const;
  bool destroyed() const;

  // What the desktop does when the user closes the window: a close request
  // goes through the window-event hook on the main thread, and the window is
  // destroyed unless the hook prevents it.
  void request_close();

  void mark_destroyed();

 private:
  Status check_alive() const;

  std::weak_ptr<AppCore> core_;
  WindowConfig config_;
  mutable std::mutex mutex_;
  bool visible_;
  std::string title_;
  bool minimized_ = false;
  bool focused_ = false;
  bool destroyed_ = false;
  std::vector<std::string> scripts_;
};

}  // namespace quorvel::framework
