#include "framework/event_loop.h"

#include <sched.h>

#include <cstdlib>
#include <exception>

#include "base/log.h"

namespace quorvel::framework {

namespace {

using Clock = std::chrono::steady_clock;

// Below this a poll is not worth starting.
constexpr std::chrono::nanoseconds kMinSpin{1'000};

unsigned cores() {
  static const unsigned count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return count;
}

// The 1-minute load average per core, read at most once a second by
// whichever poller asks first.
double load_per_core() {
  static std::atomic<Clock::rep> next_read{0};
  static std::atomic<double> value{0};
  auto now = Clock::now().time_since_epoch().count();
  auto due = next_read.load(std::memory_order_relaxed);
  if (now >= due &&
      next_read.compare_exchange_strong(due, now + Clock::duration(std::chrono::seconds(1)).count(),
                                        std::memory_order_relaxed)) {
    double load[1];
    if (::getloadavg(load, 1) == 1) value.store(load[0] / cores(), std::memory_order_relaxed);
  }
  return value.load(std::memory_order_relaxed);
}

}  // namespace

void AdaptiveSpin::set_policy(SpinPolicy policy) {
  policy_ = policy;
  budget_ = policy.limit;
}

bool AdaptiveSpin::armed() const {
  // One core: the thread waited for cannot run while this one polls.
  return budget_ > std::chrono::nanoseconds::zero() && cores() > 1 &&
         load_per_core() < policy_.max_load_per_core;
}

void AdaptiveSpin::missed() {
  budget_ /= 2;
  if (budget_ < kMinSpin) budget_ = std::chrono::nanoseconds::zero();
}

void AdaptiveSpin::slept(std::chrono::nanoseconds gap) {
  if (gap < std::chrono::nanoseconds::zero() || gap >= policy_.limit) return;
  budget_ = std::min(policy_.limit, std::max(budget_, 2 * gap + kMinSpin));
}

EventLoop::EventLoop() : spin_(SpinPolicy{kDefaultSpin}) {}

bool EventLoop::post_job(runtime::Job job) {
  bool notify;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || quit_code_) return false;
    jobs_.push_back(std::move(job));
    notify = !spinning_;
    if (notify) notified_at_ = Clock::now();
  }
  if (notify) cv_.notify_one();
  else posts_.fetch_add(1, std::memory_order_release);
  return true;
}

namespace {

void run_job(runtime::Job& job) {
  try {
    job(std::stop_token{});
  } catch (const std::exception& e) {
    log::error("quorvel::framework", "A main-thread job failed: {}", e.what());
  } catch (...) {
    log::error("quorvel::framework", "A main-thread job failed");
  }
  job = runtime::Job();
}

}  // namespace

void EventLoop::wait_for_work(std::unique_lock<std::mutex>& lock) {
  auto ready = [&] { return !jobs_.empty() || quit_code_.has_value(); };
  if (ready()) return;
  if (spin_.armed()) {
    spinning_ = true;
    auto seen = posts_.load(std::memory_order_relaxed);
    lock.unlock();
    spin_.spin([&] {
      return posts_.load(std::memory_order_acquire) != seen || quitting_.load(std::memory_order_acquire);
    });
    lock.lock();
    spinning_ = false;
    // A job posted while spinning_ was set came without a notify: it is in
    // the queue now, and ready() sees it.
    if (ready()) return;
  }
  auto since = Clock::now();
  cv_.wait(lock, ready);
  if (!quit_code_) spin_.slept(notified_at_ - since);
}

int EventLoop::run(runtime::Job first) {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
  }
  if (first) run_job(first);
  std::unique_lock lock(mutex_);
  for (;;) {
    wait_for_work(lock);
    if (quit_code_) break;
    runtime::Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    run_job(job);
    lock.lock();
  }
  ended_ = true;
  // Jobs still queued are dropped: their owners (reply channels) answer for them.
  std::deque<runtime::Job> dropped = std::move(jobs_);
  jobs_.clear();
  int code = *quit_code_;
  lock.unlock();
  dropped.clear();
  return code;
}

void EventLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!quit_code_) quit_code_ = code;
    quitting_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

bool EventLoop::is_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

bool EventLoop::running() const {
  std::lock_guard lock(mutex_);
  return loop_thread_.has_value() && !ended_ && !quit_code_;
}

}  // namespace quorvel::framework
