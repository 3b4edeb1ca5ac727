// The main thread's event loop: a queue of jobs that only the loop thread
// runs (IPC deliveries, window and tray events, run events). Any thread may
// post to it.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/runtime.h"

namespace quorvel::framework {

class EventLoop {
 public:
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

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<runtime::Job> jobs_;
  std::optional<int> quit_code_;
  bool ended_ = false;
  std::optional<std::thread::id> loop_thread_;
};

}  // namespace quorvel::framework
