/*
 * Keeps one pending wake-up flag under a mutex and offers a process-wide instance of it.
 */
#include "vorlis_sync/wake.h"

#include <utility>

#include "base/no_destructor.h"

namespace quorvel::vorlis_sync {

void SyncWake::raise() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_all();
}

bool SyncWake::wait_for(std::chrono::steady_clock::duration limit, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The predicate lets an earlier raise end the wait at once and ignores spurious wake-ups.
  changed_.wait_for(lock, stop, limit, [&] { return pending_; });
  // Read and cleared under one lock, so no raise is lost between.
  return std::exchange(pending_, false);
}

bool SyncWake::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

SyncWake& sync_wake() {
  static NoDestructor<SyncWake> wake;  // raised until the process ends
  return *wake;
}

void wake_sync_worker() { sync_wake().raise(); }

}  // namespace quorvel::vorlis_sync
