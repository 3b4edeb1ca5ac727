/*
 * Checks that recording starts queue on one lock and get it in the order they arrived, and that an
 * audio buffer pool reports its limits while holding nothing. The lock test holds the guard
 * itself, lines up three threads behind it, then lets go and reads what each thread recorded.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/recording/buffer_pool.h"
#include "audio/recording/common.h"
#include "base/runtime.h"

namespace quorvel::audio {
namespace {

using namespace std::chrono_literals;

// Polls until n threads are queued, for at most 2 s. A failed ASSERT here returns from this
// helper, not from the test that called it.
void wait_for_waiters(std::size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (detail::recording_start_lock_waiters() < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(detail::recording_start_lock_waiters(), n);
}

TEST(RecordingStartLockTest, StartsRunOneAtATimeInArrivalOrder) {
  std::optional<RecordingStartGuard> first = acquire_recording_start_lock();
  std::atomic<bool> is_recording{false};
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<bool> saw_recording;

  std::vector<std::thread> starts;
  for (int i = 0; i < 3; ++i) {
    starts.emplace_back([&, i] {
      RecordingStartGuard guard = acquire_recording_start_lock();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
      saw_recording.push_back(is_recording.load());
    });
    // The next thread starts once this one is queued, which makes the arrival order 0, 1, 2
    // certain.
    wait_for_waiters(static_cast<std::size_t>(i) + 1);
  }
  // The first start sets the flag before it lets go.
  is_recording = true;
  first.reset();
  for (auto& t : starts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(saw_recording, (std::vector<bool>{true, true, true}));

  // Free again: a later start takes it at once.
  auto later = runtime::spawn([] { RecordingStartGuard guard = acquire_recording_start_lock(); });
  // The time limit turns a lock that is still held into a failed check.
  EXPECT_TRUE(later.join_for(2s));
}

TEST(AudioBufferPoolTest, StaysEmptyAndClears) {
  AudioBufferPool pool(16, 48000);
  EXPECT_EQ(pool.max_buffers(), 16u);
  EXPECT_EQ(pool.buffer_size(), 48000u);
  EXPECT_EQ(pool.pooled(), 0u);
  AudioBufferPool shared = pool;
  shared.clear();
  EXPECT_EQ(pool.pooled(), 0u);
}

}  // namespace
}  // namespace quorvel::audio
