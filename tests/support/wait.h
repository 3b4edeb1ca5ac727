// Bounded waiting for what another thread, task or process does.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <thread>

namespace quorvel::testing {

// Polls `condition` every few milliseconds; false when `limit` passed first.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True once no process has the id any more (it exited and was reaped).
inline bool process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return wait_until([pid] { return ::kill(pid, 0) != 0; }, limit);
}

}  // namespace quorvel::testing
