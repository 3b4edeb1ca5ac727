// The sync worker's wake-up signal: whoever queues a push raises it so the
// push leaves at once instead of at the end of the worker's wait.
//
//   TRY(enqueue_sync_push(...));
//   wake_sync_worker();                  // after queuing, never on failure
//
// It holds at most one pending wake-up: raises while the worker is busy
// cost it one extra cycle, not one per raise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quorvel::vorlis_sync {

class SyncWake {
 public:
  // Never blocks beyond a short lock that no waiter holds while waiting.
  void raise();
  // Waits until raised, the limit passes or `stop` is requested; consumes a
  // pending wake-up. True when woken by a raise.
  bool wait_for(std::chrono::steady_clock::duration limit, std::stop_token stop = {});
  // Whether a wake-up is pending (for tests).
  bool pending() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool pending_ = false;
};

// SYNC_WAKE, the process's one signal, made on first use.
SyncWake& sync_wake();

// Raises SYNC_WAKE.
void wake_sync_worker();

}  // namespace quorvel::vorlis_sync
