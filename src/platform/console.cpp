/*
 * Keeps one three-valued state behind a mutex that every method takes: absent becomes shown once,
 * and from then on the state only switches between shown and hidden.
 */
#include "platform/console.h"

namespace quorvel::platform {

Console::Console(std::function<bool()> allocate) : allocate_(std::move(allocate)) {}

ConsoleState Console::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool Console::has_window() const { return state() != ConsoleState::kAbsent; }

void Console::show_window() {
  std::lock_guard lock(mutex_);
  if (state_ != ConsoleState::kAbsent) state_ = ConsoleState::kShown;
}

void Console::hide_window() {
  std::lock_guard lock(mutex_);
  if (state_ != ConsoleState::kAbsent) state_ = ConsoleState::kHidden;
}

bool Console::allocate() {
  std::lock_guard lock(mutex_);
  if (state_ != ConsoleState::kAbsent) return true;
  // Called with the mutex held, so two callers cannot both make a console; the callback must not
  // use this object.
  if (!allocate_()) return false;
  state_ = ConsoleState::kShown;
  return true;
}

Console& process_console() {
  static Console console;
  return console;
}

}  // namespace quorvel::platform
