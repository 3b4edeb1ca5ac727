// The main thread's event loop: a queue of jobs that only the loop thread
// runs (IPC deliveries, window and tray events, run events). Any thread may
// post to it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/runtime.h"

namespace quorvel::framework {

// Polling before sleeping, for a thread that hands work to another and
// expects the next piece back within microseconds: waking a sleeping thread
// costs tens of microseconds when its CPU has gone idle, a poll a few
// nanoseconds. Never on a busy machine, where the poller would hold the
// core the thread it waits for needs.
struct SpinPolicy {
  // The longest poll; 0: never poll.
  std::chrono::nanoseconds limit{0};
  // Busy: a 1-minute load average of at least this per core.
  double max_load_per_core = 0.5;
};

// A poll budget that adapts to how soon work comes: a poll that ends
// without work halves it (down to none), a sleep that work ended sooner
// than the limit raises it to twice that gap. One owner thread.
class AdaptiveSpin {
 public:
  explicit AdaptiveSpin(SpinPolicy policy = {}) { set_policy(policy); }
  void set_policy(SpinPolicy policy);

  // Whether a poll would run now: a budget left and the machine not busy.
  bool armed() const;
  // Polls `ready` until it holds (true) or the budget is spent (false).
  template <class Ready>
  bool spin(Ready ready) {
    if (!armed()) return false;
    auto deadline = std::chrono::steady_clock::now() + budget_;
    do {
      for (int i = 0; i < 8; ++i) {
        if (ready()) return true;
        relax();
      }
    } while (std::chrono::steady_clock::now() < deadline);
    if (ready()) return true;
    missed();
    return false;
  }
  // After a sleep: the work came `gap` after the sleep began.
  void slept(std::chrono::nanoseconds gap);

  std::chrono::nanoseconds budget() const { return budget_; }

 private:
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  void missed();

  SpinPolicy policy_;
  std::chrono::nanoseconds budget_{0};
};

class EventLoop {
 public:
  // How long the loop polls for its next job before it sleeps.
  static constexpr std::chrono::microseconds kDefaultSpin{200};

  EventLoop();

  // Queues a job for the loop thread; false once the loop has ended (the
  // job is then dropped). Jobs posted before run() wait for it.
  template <class F>
  bool post(F f) {
    return post_job(runtime::Job([f = std::move(f)](std::stop_token) mutable { f(); }));
  }
  bool post_job(runtime::Job job);

  // Runs `first`, then the queued jobs, on the calling thread until quit();
  // answers the quit code.
  int run(runtime::Job first = {});
  // Ends run() after the job in progress; later posts are refused.
  void quit(int code);

  bool is_loop_thread() const;
  bool running() const;

  // Before run().
  void set_spin(SpinPolicy policy) { spin_.set_policy(policy); }

 private:
  // Loop thread, with the lock held: returns with a job queued or a quit.
  void wait_for_work(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<runtime::Job> jobs_;
  std::optional<int> quit_code_;
  bool ended_ = false;
  std::optional<std::thread::id> loop_thread_;
  // A post decides under mutex_ whether to notify: not while the loop
  // polls, which looks at the queue under mutex_ again before it sleeps,
  // so no job is left waiting for a notify that never came.
  bool spinning_ = false;
  std::chrono::steady_clock::time_point notified_at_;  // guarded by mutex_
  // What the poll watches without the lock, bumped after a post lets go
  // of it, so a poll that sees it take the lock uncontended.
  std::atomic<std::uint64_t> posts_{0};
  std::atomic<bool> quitting_{false};
  AdaptiveSpin spin_;  // loop thread only
};

}  // namespace quorvel::framework
