// Bounded waiting for what another thread, task or process does.
#pragma once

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

}  // namespace quorvel::testing
