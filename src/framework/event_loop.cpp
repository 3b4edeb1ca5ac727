#include "framework/event_loop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/log.h"

namespace quorvel::framework {

namespace asio = boost::asio;

EventLoop::EventLoop() : io_(std::make_shared<asio::io_context>(1)) {}

EventLoop::~EventLoop() = default;

std::shared_ptr<asio::io_context> EventLoop::io_context() const { return io_; }

bool EventLoop::post_job(runtime::Job job) {
  bool schedule;
  {
    std::lock_guard lock(mutex_);
    if (ended_ || quit_code_) return false;
    jobs_.push_back(std::move(job));
    // One run of the queue at a time is enough: it takes every job queued
    // when it begins, and a post after that schedules the next.
    schedule = started_ && !std::exchange(scheduled_, true);
  }
  if (schedule) asio::post(*io_, [this] { run_queued(); });
  return true;
}

namespace {

void run_job(runtime::Job& job) {
  EventLoop::run_guarded([&] { job(std::stop_token{}); });
  job = runtime::Job();
}

}  // namespace

void EventLoop::job_failed(const char* what) {
  if (what) log::error("quorvel::framework", "A main-thread job failed: {}", what);
  else log::error("quorvel::framework", "A main-thread job failed");
}

void EventLoop::run_queued() {
  std::deque<runtime::Job> batch;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    batch.swap(jobs_);
  }
  // Jobs posted meanwhile wait for the next run, so the I/O handlers ready
  // by then are not held up behind a queue that keeps growing.
  while (!batch.empty() && !quitting_.load(std::memory_order_acquire)) {
    runtime::Job job = std::move(batch.front());
    batch.pop_front();
    run_job(job);
  }
  if (!batch.empty()) {
    // A quit came: the rest is dropped with the queue, as run() drops it.
    std::lock_guard lock(mutex_);
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) jobs_.push_front(std::move(*it));
  }
}

int EventLoop::run(runtime::Job first) {
  loop_thread_.store(std::this_thread::get_id(), std::memory_order_release);
  if (first) run_job(first);
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    if (!jobs_.empty() && !quit_code_ && !std::exchange(scheduled_, true))
      asio::post(*io_, [this] { run_queued(); });
  }
  if (!quitting_.load(std::memory_order_acquire)) {
    auto work = asio::make_work_guard(*io_);
    io_->run();
  }
  std::deque<runtime::Job> dropped;
  int code;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    // Jobs still queued are dropped: their owners (reply channels) answer for them.
    dropped = std::move(jobs_);
    jobs_.clear();
    code = quit_code_.value_or(0);
  }
  dropped.clear();
  // The I/O handlers left (the transport's) run again on whichever thread
  // takes over the context.
  io_->restart();
  return code;
}

void EventLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!quit_code_) quit_code_ = code;
    quitting_.store(true, std::memory_order_release);
  }
  io_->stop();
}

bool EventLoop::is_loop_thread() const {
  return loop_thread_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

bool EventLoop::running() const {
  std::lock_guard lock(mutex_);
  return loop_thread_.load(std::memory_order_acquire) != std::thread::id() && !ended_ && !quit_code_;
}

}  // namespace quorvel::framework
