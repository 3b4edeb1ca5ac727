#include "framework/event_loop.h"

#include <exception>

#include "base/log.h"

namespace quorvel::framework {

bool EventLoop::post_job(runtime::Job job) {
  {
    std::lock_guard lock(mutex_);
    if (ended_ || quit_code_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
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

int EventLoop::run(runtime::Job first) {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
  }
  if (first) run_job(first);
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return !jobs_.empty() || quit_code_.has_value(); });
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
