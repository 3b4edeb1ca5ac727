// The task runtime: an elastic thread pool on which every command body and
// background job runs. A task may block (HTTP, SQLite, child processes): when
// no worker is idle the pool grows, and workers idle for a while retire.
//
//   auto handle = runtime::spawn([](std::stop_token stop) { return work(stop); });
//   Result<int> outcome = handle.join();      // or drop the handle: detached
//
// Cancellation is std::stop_token: a task that takes one is told to stop by
// JoinHandle::request_stop() or when its runtime shuts down. A task that
// throws ends with a failure ("task failed: ..."), never with a crash.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace quorvel::runtime {

using Clock = std::chrono::steady_clock;

// The error text of a wait that ran out of time.
inline constexpr const char* kDeadlineElapsed = "deadline has elapsed";

// A move-only job for the pool; it is handed the runtime's stop token.
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()(std::stop_token stop) { impl_->run(std::move(stop)); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(std::stop_token stop) = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void run(std::stop_token stop) override { f(std::move(stop)); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

namespace detail {

template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable done_cv;
  std::optional<Result<T>> outcome;
  std::stop_source stop;

  void finish(Result<T> result) {
    {
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome.emplace(std::move(result));
    }
    done_cv.notify_all();
  }
};

// The failure text of a task that threw.
std::string describe_failure(std::exception_ptr error);
void log_failure(const std::string& text);

}  // namespace detail

// The result of a spawned task. Dropping the handle detaches the task.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }

  // Waits for the task and takes its outcome (once).
  Result<T> join() {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->outcome.has_value(); });
    return take(lock);
  }

  // Waits at most `limit`; on time-out the task goes on and the handle can
  // still be joined later.
  template <class Rep, class Period>
  Result<T> join_for(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(state_->mutex);
    if (!state_->done_cv.wait_for(lock, limit, [&] { return state_->outcome.has_value(); }))
      return Err(kDeadlineElapsed);
    return take(lock);
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value();
  }

  // Asks the task to stop through its stop token; does not wait.
  void request_stop() { state_->stop.request_stop(); }

 private:
  Result<T> take(std::unique_lock<std::mutex>&) {
    Result<T> result = std::move(*state_->outcome);
    state_->outcome.reset();
    state_->outcome.emplace(Err("task outcome already taken"));
    return result;
  }
  std::shared_ptr<detail::TaskState<T>> state_;
};

// The elastic pool. Its destructor asks every task to stop, lets the queued
// ones run (with stop requested) and joins every worker.
class Runtime {
 public:
  struct Options {
    // How long an idle worker waits for work before it retires.
    std::chrono::milliseconds keep_alive{10'000};
    // The most workers alive at once; a job that finds none idle and no
    // room for another is refused.
    std::size_t max_threads = static_cast<std::size_t>(-1);
  };

  Runtime();
  explicit Runtime(Options options);
  // Shuts down (as shut_down) and joins every worker, however long it takes.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs the job on a worker, or refuses it with the reason: the runtime
  // is shutting down, or no worker can be started (the thread limit, or the
  // system's own). A refused job is destroyed before submit returns; while
  // it is, refusal() names the reason, so what it owned can report it.
  Status submit(Job job);

  // Asks every task to stop, lets the queued ones run (with the stop
  // requested), refuses new ones, and waits at most `limit` for every worker
  // to end. True when they all ended and were joined; false when some task
  // is still running at the limit (it runs on, and is left to the process).
  bool shut_down(Clock::duration limit);

  // Changes Options::max_threads; workers above it are not stopped.
  void set_max_threads(std::size_t limit);

  // Starts a task. F takes either nothing or a std::stop_token.
  template <class F>
  auto spawn(F f) {
    using T = typename TaskResult<F>::type;
    auto state = std::make_shared<detail::TaskState<T>>();
    auto accepted = submit(Job([state, f = std::move(f)](std::stop_token runtime_stop) mutable {
      std::stop_callback forward(runtime_stop, [&] { state->stop.request_stop(); });
      state->finish(run_task<T>(f, state->stop.get_token()));
    }));
    if (!accepted) state->finish(Err(std::move(accepted.error())));
    return JoinHandle<T>(std::move(state));
  }

  // Starts a task that nobody awaits (what it throws is logged); unlike a
  // dropped handle, a task that cannot start is the caller's failure.
  template <class F>
  Status start_detached(F f) {
    using T = typename TaskResult<F>::type;
    return submit(Job([f = std::move(f)](std::stop_token stop) mutable { (void)run_task<T>(f, std::move(stop)); }));
  }

  // Workers alive right now (busy or idle).
  std::size_t thread_count() const;

  // Runs f on the calling thread as a worker runs a task: what it throws
  // is logged and answered as its failure. Its stop token is never asked.
  template <class F>
  static auto run_inline(F f) {
    return run_task<typename TaskResult<F>::type>(f, std::stop_token{});
  }

 private:
  template <class F>
  struct TaskResult {
    using type = typename std::conditional_t<std::is_invocable_v<F&, std::stop_token>,
                                             std::invoke_result<F&, std::stop_token>,
                                             std::invoke_result<F&>>::type;
  };

  template <class T, class F>
  static Result<T> run_task(F& f, std::stop_token stop) {
    try {
      if constexpr (std::is_void_v<T>) {
        if constexpr (std::is_invocable_v<F&, std::stop_token>) f(std::move(stop));
        else f();
        return {};
      } else if constexpr (std::is_invocable_v<F&, std::stop_token>) {
        return f(std::move(stop));
      } else {
        return f();
      }
    } catch (...) {
      std::string text = detail::describe_failure(std::current_exception());
      detail::log_failure(text);
      return Err(std::move(text));
    }
  }

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reason of the refusal in progress on this thread: non-null only while
// submit destroys a job it refused.
const std::string* refusal();

// The process's runtime. It is never destroyed: tasks that run for the life
// of the program must not hold up its exit; the program's end stops them
// with shut_down, within a bound.
Runtime& global();

template <class F>
auto spawn(F f) {
  return global().spawn(std::move(f));
}

template <class F>
Status start_detached(F f) {
  return global().start_detached(std::move(f));
}

// Runs f on the runtime and blocks the calling thread (normally the main
// thread) until it has finished.
template <class F>
auto block_on(F f) {
  return global().spawn(std::move(f)).join();
}

// What block_on(f) answers, with f run on the calling thread: for a caller
// that would only wait, it spares the start of a worker and the hand-offs.
template <class F>
auto run_here(F f) {
  return Runtime::run_inline(std::move(f));
}

// Runs f as a task and waits at most `limit` for it. On time-out the task is
// asked to stop and the answer is kDeadlineElapsed.
template <class Rep, class Period, class F>
auto timeout(std::chrono::duration<Rep, Period> limit, F f) {
  auto handle = global().spawn(std::move(f));
  auto result = handle.join_for(limit);
  if (!result && result.error() == kDeadlineElapsed && !handle.is_finished()) handle.request_stop();
  return result;
}

// Sleeps for `d`, waking early when `stop` is requested. True when the whole
// time passed, false when woken by the stop.
bool sleep_for(Clock::duration d, std::stop_token stop = {});
bool sleep_until(Clock::time_point deadline, std::stop_token stop = {});

}  // namespace quorvel::runtime
