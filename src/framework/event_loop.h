// The main thread's event loop: a queue of jobs that only the loop thread
// runs (IPC deliveries, window and tray events, run events). Any thread may
// post to it.
//
// The loop thread also runs an I/O context, which the framework's own
// transport shares: a request read there is handed to the loop without a
// hop to another thread, and a reply given there is written at once. Its
// thread sleeps in the reactor while there is nothing to do: waiting costs
// no CPU, whatever the machine's load.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/runtime.h"

namespace boost::asio {
class io_context;
}

namespace quorvel::framework {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues a job for the loop thread; false once the loop has ended (the
  // job is then dropped). Jobs posted before run() wait for it.
  template <class F>
  bool post(F f) {
    return post_job(runtime::Job([f = std::move(f)](std::stop_token) mutable { f(); }));
  }
  bool post_job(runtime::Job job);

  // Runs `first`, then the queued jobs and the I/O context's handlers, on
  // the calling thread until quit(); answers the quit code. Handlers of the
  // I/O context still queued then stay queued for whoever runs it next.
  int run(runtime::Job first = {});
  // Ends run() after the job in progress; later posts are refused.
  void quit(int code);

  bool is_loop_thread() const;
  bool running() const;

  // Runs `f` as the loop runs a job: what it throws is logged, not passed on.
  template <class F>
  static void run_guarded(F&& f) noexcept {
    try {
      f();
    } catch (const std::exception& e) {
      job_failed(e.what());
    } catch (...) {
      job_failed(nullptr);
    }
  }

  // The I/O context that run() runs; a holder keeps it past the loop.
  std::shared_ptr<boost::asio::io_context> io_context() const;

 private:
  static void job_failed(const char* what);
  // On the loop thread: runs the jobs queued so far, one by one, until a quit.
  void run_queued();

  std::shared_ptr<boost::asio::io_context> io_;

  mutable std::mutex mutex_;
  std::deque<runtime::Job> jobs_;
  // A run of the queue is posted to the I/O context and has not begun.
  bool scheduled_ = false;
  bool started_ = false;
  std::optional<int> quit_code_;
  bool ended_ = false;
  // Written once by run(), before it runs anything; read without the lock.
  std::atomic<std::thread::id> loop_thread_{};
  std::atomic<bool> quitting_{false};
};

}  // namespace quorvel::framework
