// Channels between tasks and threads.
//
//   auto [tx, rx] = runtime::channel<AudioChunk>();          // unbounded
//   auto [tx, rx] = runtime::bounded_channel<int>(16);       // send waits when full
//   auto [tx, rx] = runtime::oneshot<Reply>();               // exactly one value
//
// Senders are copyable; when the last one is gone (or close() is called) the
// receiver drains what is queued and then sees Closed. When the receiver is
// gone, sends fail. Every wait takes an optional std::stop_token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/runtime.h"

namespace quorvel::runtime {

enum class RecvError { Closed, Timeout, Stopped };
enum class TrySend { Sent, Full, Closed };

inline std::string_view to_string(RecvError e) {
  switch (e) {
    case RecvError::Closed: return "channel closed";
    case RecvError::Timeout: return kDeadlineElapsed;
    case RecvError::Stopped: return "cancelled";
  }
  return "";
}

template <class T>
using Received = Result<T, RecvError>;

// A receiver that takes its values in batches can spare its senders a
// wake-up per value: with a wake test set, a send wakes the receiver only
// once the test says the queued values are worth taking (the channel's close
// and its last sender's end always wake it). Such a receiver takes its
// values with recv_all_until. Every call is made under the channel's lock.
template <class T>
class WakeTest {
 public:
  virtual ~WakeTest() = default;
  // A value was queued; true: wake the receiver now.
  virtual bool queued(const T& value) = 0;
  // Whether what is queued is worth taking now.
  virtual bool ready() const = 0;
  // Every queued value was taken.
  virtual void taken() = 0;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable_any readable;
  std::condition_variable_any writable;
  std::deque<T> items;
  const std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  bool closed = false;
  std::shared_ptr<WakeTest<T>> wake_test;

  bool full() const { return capacity != 0 && items.size() >= capacity; }

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    readable.notify_all();
    writable.notify_all();
  }

  bool send(T value, std::stop_token stop) {
    std::unique_lock lock(mutex);
    if (capacity != 0)
      writable.wait(lock, stop, [&] { return closed || !receiver_alive || !full(); });
    if (closed || !receiver_alive || full()) return false;
    items.push_back(std::move(value));
    const bool wake = !wake_test || wake_test->queued(items.back());
    lock.unlock();
    if (wake) readable.notify_one();
    return true;
  }

  // One lock and one wake-up for the lot on an unbounded channel.
  bool send_all(std::span<const T> values, std::stop_token stop) {
    if (capacity != 0) {
      for (const T& value : values)
        if (!send(value, stop)) return false;
      return true;
    }
    bool wake = !wake_test;
    {
      std::lock_guard lock(mutex);
      if (closed || !receiver_alive) return false;
      for (const T& value : values) {
        items.push_back(value);
        if (wake_test && wake_test->queued(items.back())) wake = true;
      }
    }
    if (wake) readable.notify_one();
    return true;
  }

  TrySend try_send(T& value) {
    std::unique_lock lock(mutex);
    if (closed || !receiver_alive) return TrySend::Closed;
    if (full()) return TrySend::Full;
    items.push_back(std::move(value));
    const bool wake = !wake_test || wake_test->queued(items.back());
    lock.unlock();
    if (wake) readable.notify_one();
    return TrySend::Sent;
  }

  template <class Wait>
  Received<T> recv(Wait wait, std::stop_token& stop) {
    std::unique_lock lock(mutex);
    auto ready = [&] { return !items.empty() || closed || senders == 0; };
    wait(lock, ready);
    if (!items.empty()) {
      T value = std::move(items.front());
      items.pop_front();
      lock.unlock();
      writable.notify_one();
      return value;
    }
    if (closed || senders == 0) return tl::unexpected(RecvError::Closed);
    if (stop.stop_requested()) return tl::unexpected(RecvError::Stopped);
    return tl::unexpected(RecvError::Timeout);
  }

  Received<std::deque<T>> recv_all_until(Clock::time_point deadline, std::stop_token& stop) {
    std::unique_lock lock(mutex);
    auto ready = [&] {
      return closed || senders == 0 || (!items.empty() && (!wake_test || wake_test->ready()));
    };
    readable.wait_until(lock, stop, deadline, ready);
    if (!items.empty()) {
      std::deque<T> taken;
      taken.swap(items);
      if (wake_test) wake_test->taken();
      lock.unlock();
      writable.notify_all();
      return taken;
    }
    if (closed || senders == 0) return tl::unexpected(RecvError::Closed);
    if (stop.stop_requested()) return tl::unexpected(RecvError::Stopped);
    return tl::unexpected(RecvError::Timeout);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) { add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { drop(); }

  // Queues the value; on a bounded channel waits while it is full. False when
  // the channel is closed, the receiver is gone or `stop` was requested.
  bool send(T value, std::stop_token stop = {}) const {
    return state_ && state_->send(std::move(value), std::move(stop));
  }
  // Copies of `values` in order, as a run of send() would queue them, but
  // waking the receiver once; a bounded channel takes them one by one.
  bool send_all(std::span<const T> values, std::stop_token stop = {}) const {
    return state_ && state_->send_all(values, std::move(stop));
  }
  // Never waits; on Full or Closed the value stays with the caller.
  TrySend try_send(T& value) const { return state_ ? state_->try_send(value) : TrySend::Closed; }

  void close() const {
    if (state_) state_->close();
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed || !state_->receiver_alive;
  }

 private:
  void add_sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void drop() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // Waits for the next value: Closed once the channel is closed (or every
  // sender is gone) and drained, Stopped when `stop` was requested.
  Received<T> recv(std::stop_token stop = {}) {
    return state_->recv(
        [&](auto& lock, auto ready) {
          state_->readable.wait(lock, stop, ready);
          return true;
        },
        stop);
  }

  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> limit, std::stop_token stop = {}) {
    return recv_until(Clock::now() + limit, std::move(stop));
  }

  Received<T> recv_until(Clock::time_point deadline, std::stop_token stop = {}) {
    return state_->recv(
        [&](auto& lock, auto ready) { return state_->readable.wait_until(lock, stop, deadline, ready); },
        stop);
  }

  // Waits until the queued values are worth taking (by the wake test, else
  // any value), the deadline passes, the channel is closed or `stop` is
  // requested, then takes every queued value at once, oldest first: at the
  // deadline, whatever is queued. An error only when nothing is queued.
  Received<std::deque<T>> recv_all_until(Clock::time_point deadline, std::stop_token stop = {}) {
    return state_->recv_all_until(deadline, stop);
  }

  // Sets (or, with null, removes) the test that decides which sends wake
  // this receiver; see WakeTest.
  void set_wake_test(std::shared_ptr<WakeTest<T>> test) {
    std::lock_guard lock(state_->mutex);
    state_->wake_test = std::move(test);
  }
  // Runs `f` under the channel's lock, for changes the wake test reads.
  template <class F>
  void with_lock(F&& f) {
    std::lock_guard lock(state_->mutex);
    f();
  }

  // Never waits: Timeout means "nothing queued right now".
  Received<T> try_recv() {
    std::stop_token none;
    return state_->recv([](auto&, auto ready) { return ready(); }, none);
  }

  void close() {
    if (state_) state_->close();
  }

 private:
  void drop() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    state_->writable.notify_all();
    state_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A one-shot reply: the sender delivers one value; a sender dropped without
// sending makes the receiver see Closed.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;

  // False when already sent or the receiver is gone.
  bool send(T value) {
    if (!inner_) return false;
    bool sent = inner_->send(std::move(value));
    inner_.reset();
    return sent;
  }
  bool is_closed() const { return !inner_ || inner_->is_closed(); }

 private:
  std::optional<Sender<T>> inner_;
};

template <class T>
using OneshotReceiver = Receiver<T>;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = bounded_channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), std::move(rx)};
}

}  // namespace quorvel::runtime
