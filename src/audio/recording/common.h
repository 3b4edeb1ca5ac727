// The process-wide recording start lock: recording starts run one at a time,
// served in the order they began to wait.
#pragma once

#include <cstddef>
#include <memory>

namespace quorvel::audio {

namespace detail {
struct StartLock;
// How many calls are waiting for the lock right now; lets tests order them.
std::size_t recording_start_lock_waiters();
}  // namespace detail

// Holds RECORDING_START_LOCK until destroyed; it owns a handle to the lock,
// so it stays valid however long it is kept.
class RecordingStartGuard {
 public:
  explicit RecordingStartGuard(std::shared_ptr<detail::StartLock> lock);
  RecordingStartGuard(RecordingStartGuard&& other) noexcept = default;
  RecordingStartGuard& operator=(RecordingStartGuard&& other) noexcept;
  RecordingStartGuard(const RecordingStartGuard&) = delete;
  RecordingStartGuard& operator=(const RecordingStartGuard&) = delete;
  ~RecordingStartGuard();

 private:
  void release();
  std::shared_ptr<detail::StartLock> lock_;
};

// Waits until the lock is free and takes it. The lock is created by the
// first call in the process.
RecordingStartGuard acquire_recording_start_lock();

}  // namespace quorvel::audio
