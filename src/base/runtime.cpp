#include "base/runtime.h"

#include <deque>
#include <list>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/no_destructor.h"

namespace quorvel::runtime {
namespace detail {

std::string describe_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed";
  }
}

void log_failure(const std::string& text) { log::error("quorvel::runtime", "{}", text); }

}  // namespace detail

struct Runtime::Impl {
  Options options;
  mutable std::mutex mutex;
  std::condition_variable work_cv;
  std::deque<Job> queue;
  std::size_t idle = 0;
  bool stopping = false;
  std::stop_source stop;
  std::list<std::thread> workers;
  // Workers that left their loop once the runtime was stopping, still to be
  // joined: shut_down joins them even when another task runs past its limit.
  std::list<std::thread> exited;
  // Workers that have not left their loop yet; ended_cv is told when one
  // does.
  std::size_t running = 0;
  std::condition_variable ended_cv;

  void begin_stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      stop.request_stop();
    }
    work_cv.notify_all();
  }

  // Empty on success, else why no worker could be started.
  std::string start_worker() {
    if (workers.size() >= options.max_threads)
      return quorvel::format("cannot start a worker thread: the limit of {} threads is reached",
                             options.max_threads);
    workers.emplace_back();
    auto self = std::prev(workers.end());
    try {
      *self = std::thread([this, self] { work(self); });
    } catch (const std::system_error& e) {
      workers.erase(self);
      return quorvel::format("cannot start a worker thread: {}", e.what());
    }
    ++running;
    return {};
  }

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (queue.empty()) {
        if (stopping) break;
        ++idle;
        bool woke = work_cv.wait_for(lock, options.keep_alive,
                                     [&] { return !queue.empty() || stopping; });
        --idle;
        if (!woke) break;  // idle too long: retire
        continue;
      }
      Job job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job(stop.get_token());
      job = Job();  // captured state is released outside the lock
      lock.lock();
    }
    // A retiring worker detaches itself: left to be joined by a later
    // submit, it would stay unjoined for good once no task comes (the
    // global runtime is never destroyed). After this it touches nothing
    // of ours but the count, the notification and the unlock, all under
    // the lock that a destructor takes first.
    if (!stopping) {
      self->detach();
      workers.erase(self);
    } else {
      exited.splice(exited.end(), workers, self);
    }
    --running;
    ended_cv.notify_all();
  }
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

Runtime::~Runtime() {
  impl_->begin_stop();
  {
    std::unique_lock lock(impl_->mutex);
    impl_->ended_cv.wait(lock, [&] { return impl_->running == 0; });
  }
  // Every worker has left its loop: the shut-down joins them at once.
  shut_down(Clock::duration::zero());
}

bool Runtime::shut_down(Clock::duration limit) {
  impl_->begin_stop();
  std::list<std::thread> ended;
  bool all_ended = false;
  {
    std::unique_lock lock(impl_->mutex);
    all_ended = impl_->ended_cv.wait_for(lock, limit, [&] { return impl_->running == 0; });
    ended.swap(impl_->exited);
  }
  // Each has left its loop: the joins return at once. A task still running
  // at the limit keeps its worker, which is left to the process.
  for (auto& t : ended) t.join();
  return all_ended;
}

namespace {

thread_local const std::string* current_refusal = nullptr;

// Destroys a refused job with the reason in view of what it owned.
Status refuse(Job job, std::string reason) {
  current_refusal = &reason;
  job = Job();
  current_refusal = nullptr;
  log::error("quorvel::runtime", "A task was not started: {}", reason);
  return Err(std::move(reason));
}

}  // namespace

const std::string* refusal() { return current_refusal; }

Status Runtime::submit(Job job) {
  constexpr const char* kShuttingDown = "the task runtime is shutting down";
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping) {
    lock.unlock();
    return refuse(std::move(job), kShuttingDown);
  }
  // Every queued job needs a worker of its own: tasks may block for long.
  if (impl_->queue.size() + 1 > impl_->idle) {
    std::string failure = impl_->start_worker();
    if (!failure.empty()) {
      lock.unlock();
      return refuse(std::move(job), std::move(failure));
    }
  }
  impl_->queue.push_back(std::move(job));
  lock.unlock();
  impl_->work_cv.notify_one();
  return Ok();
}

void Runtime::set_max_threads(std::size_t limit) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.max_threads = limit;
}

std::size_t Runtime::thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->workers.size();
}

Runtime& global() {
  static NoDestructor<Runtime> runtime;
  return *runtime;
}

bool sleep_until(Clock::time_point deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

bool sleep_for(Clock::duration d, std::stop_token stop) {
  return sleep_until(Clock::now() + d, std::move(stop));
}

}  // namespace quorvel::runtime
