/*
 * Acquiring draws a ticket, sleeps until it is served and wraps the held lock in a guard;
 * releasing the guard serves the next ticket. The guard's handle is also its mark of ownership: a
 * moved-from or released guard has none and unlocks nothing.
 */
#include "audio/recording/common.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quorvel::audio {

namespace detail {

// A ticket lock: each waiter draws the next number and is served in turn.
struct StartLock {
  std::mutex mutex;
  std::condition_variable turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t serving = 0;

  void lock() {
    std::unique_lock guard(mutex);
    std::uint64_t ticket = next_ticket++;
    // The wait gives up the mutex, so others can draw tickets or unlock meanwhile.
    turn.wait(guard, [&] { return serving == ticket; });
  }
  void unlock() {
    {
      std::lock_guard guard(mutex);
      ++serving;
    }
    // All waiters share one condition variable and only one ticket matches; waking a single thread
    // could pick the wrong one and leave the right one asleep.
    turn.notify_all();
  }
  std::size_t waiters() {
    std::lock_guard guard(mutex);
    std::uint64_t queued = next_ticket - serving;
    // The holder's ticket is still counted, hence the minus one: three drawn and none finished
    // means two waiting.
    return queued == 0 ? 0 : static_cast<std::size_t>(queued - 1);
  }
};

namespace {
// RECORDING_START_LOCK: made on first use, kept for the life of the process.
std::shared_ptr<StartLock> recording_start_lock() {
  static const std::shared_ptr<StartLock> lock = std::make_shared<StartLock>();
  return lock;
}
}  // namespace

std::size_t recording_start_lock_waiters() { return recording_start_lock()->waiters(); }

}  // namespace detail

RecordingStartGuard::RecordingStartGuard(std::shared_ptr<detail::StartLock> lock) : lock_(std::move(lock)) {}

RecordingStartGuard& RecordingStartGuard::operator=(RecordingStartGuard&& other) noexcept {
  if (this != &other) {
    // The lock held so far is given up first, or its ticket would never be finished and later ones
    // would wait forever.
    release();
    lock_ = std::move(other.lock_);
  }
  return *this;
}

RecordingStartGuard::~RecordingStartGuard() { release(); }

void RecordingStartGuard::release() {
  if (lock_) {
    lock_->unlock();
    lock_.reset();
  }
}

RecordingStartGuard acquire_recording_start_lock() {
  std::shared_ptr<detail::StartLock> lock = detail::recording_start_lock();
  lock->lock();
  return RecordingStartGuard(std::move(lock));
}

}  // namespace quorvel::audio
