// The process's debug console. The program starts without one; allocating
// one shows it, and it can then be hidden and shown but never goes away. On
// Linux standard error already reaches the launching terminal, so the layer
// only keeps the state; allocation can be made to fail for tests.
#pragma once

#include <functional>
#include <mutex>

namespace quorvel::platform {

enum class ConsoleState { kAbsent, kShown, kHidden };

class Console {
 public:
  // `allocate` makes the console; false means it could not.
  explicit Console(std::function<bool()> allocate = [] { return true; });

  ConsoleState state() const;
  // A hidden console still counts as present.
  bool has_window() const;
  // No effect without a window.
  void show_window();
  void hide_window();
  // Creates a shown console (one already there is kept as it is); false,
  // leaving the state absent, when it cannot be made.
  bool allocate();

 private:
  mutable std::mutex mutex_;
  std::function<bool()> allocate_;
  ConsoleState state_ = ConsoleState::kAbsent;
};

Console& process_console();

}  // namespace quorvel::platform
