/*
 * Runs the task runtime and the channels on real threads: callables whose value or failure comes
 * back through a join handle, stop tokens that cut long sleeps short, and senders and receivers
 * that pass values between threads. Where a test needs a second actor, a helper thread or task
 * acts while the main thread blocks in the call being tested. Waits that ought to end early are
 * given an hour or a minute and often checked against a much smaller bound, so a lost wakeup shows
 * as a failure or a hang instead of a pass.
 */
#include "base/runtime.h"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <deque>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime_channel.h"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeTest, TasksAnswerValuesAndFailuresBecomeErrors) {
  Runtime rt;
  EXPECT_EQ(rt.spawn([] { return 42; }).join().value(), 42);
  // The token handed to the task is tied to a real stop state; a default-constructed one would
  // answer false.
  EXPECT_EQ(rt.spawn([](std::stop_token stop) { return stop.stop_possible(); }).join().value(), true);
  EXPECT_TRUE(rt.spawn([] {}).join().has_value());

  auto failed = rt.spawn([]() -> int { throw std::runtime_error("boom"); }).join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "task failed: boom");
  // An int is not a std::exception and has no what() to append, so the error is the bare prefix.
  auto failed_void = rt.spawn([] { throw 7; }).join();
  ASSERT_FALSE(failed_void);
  EXPECT_EQ(failed_void.error(), "task failed");
}

TEST(RuntimeTest, RunHereAnswersAsBlockOnOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  // The ids are compared inside the callable, so running it on a worker thread would answer false.
  EXPECT_EQ(run_here([&] { return std::this_thread::get_id() == caller; }).value(), true);
  EXPECT_EQ(run_here([](std::stop_token stop) { return stop.stop_requested(); }).value(), false);
  // The unary plus turns each captureless lambda into a plain function pointer. The two closures
  // have different types, and the braced list needs one common type.
  for (auto* run : {+[] { return run_here([]() -> int { throw std::runtime_error("boom"); }); },
                    +[] { return block_on([]() -> int { throw std::runtime_error("boom"); }); }}) {
    auto failed = run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "task failed: boom");
  }
  EXPECT_EQ(run_here([] { throw 7; }).error(), "task failed");
}

// A fixed pool of fewer threads than tasks would deadlock here: every task
// waits until all of them have started.
TEST(RuntimeTest, PoolGrowsSoThatBlockingTasksDoNotStarveEachOther) {
  Runtime rt;
  constexpr int kTasks = 48;
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::vector<JoinHandle<bool>> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(rt.spawn([&] {
      std::unique_lock lock(m);
      ++arrived;
      cv.notify_all();
      // The predicate is checked before the first wait and after each wakeup, so the 48th task
      // returns at once. Were some tasks left without a thread, the waiting ones would answer
      // false after 10 seconds, which fails the test without hanging it.
      return cv.wait_for(lock, 10s, [&] { return arrived == kTasks; });
    }));
  }
  // The tasks refer to m, cv and arrived, which are declared after rt and so destroyed before it.
  // Joining here ends every use of them in time.
  for (auto& h : handles) EXPECT_TRUE(h.join().value());
}

TEST(RuntimeTest, IdleWorkersRetire) {
  Runtime rt(Runtime::Options{.keep_alive = 20ms});
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(rt.spawn([] { std::this_thread::sleep_for(5ms); }));
  for (auto& h : handles) ASSERT_TRUE(h.join());
  // Workers retire on their own time after the last join, so the count is polled up to a limit
  // instead of being read once.
  auto deadline = Clock::now() + 5s;
  while (rt.thread_count() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rt.thread_count(), 0u);
  // A retired pool still takes work.
  EXPECT_EQ(rt.spawn([] { return 1; }).join().value(), 1);
}

TEST(RuntimeTest, ShutdownStopsTasksAndJoinsThem) {
  // Declared outside the block so that it outlives the runtime: the result must still be there to
  // join once the runtime is gone.
  JoinHandle<bool> handle;
  auto started = Clock::now();
  {
    Runtime rt;
    handle = rt.spawn([](std::stop_token stop) { return sleep_for(1h, stop); });
  }
  EXPECT_LT(Clock::now() - started, 5s);
  // True straight after the block only because the destructor waited for the task.
  ASSERT_TRUE(handle.is_finished());
  EXPECT_EQ(handle.join().value(), false);  // woken by the stop, not by the time
}

TEST(RuntimeTest, ShutDownEndsTheTasksThatTakeTheStopAndRefusesNewOnes) {
  Runtime rt;
  auto sleeping = rt.spawn([](std::stop_token stop) { return sleep_for(1h, stop); });
  // A detached task has no handle, so its end shows only in the answer of shut_down and in the
  // thread count.
  ASSERT_TRUE(rt.start_detached([](std::stop_token stop) { sleep_for(1h, stop); }));
  EXPECT_TRUE(rt.shut_down(30s));
  EXPECT_EQ(rt.thread_count(), 0u);
  EXPECT_EQ(sleeping.join().value(), false);  // woken by the stop, not by the time
  // A refused spawn still gives a handle; the refusal arrives as the error of join().
  auto late = rt.spawn([] { return 1; }).join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the task runtime is shutting down");
  EXPECT_TRUE(rt.shut_down(30s));  // again: nothing left to wait for
}

TEST(RuntimeTest, ShutDownGivesUpOnATaskThatIgnoresTheStop) {
  Runtime rt;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  // Takes no stop token, so only `released` can end it. It refers to locals that are destroyed
  // before rt, which is why the test must release and join it before leaving.
  auto stubborn = rt.spawn([&] {
    std::unique_lock lock(mutex);
    released_cv.wait(lock, [&] { return released; });
    return 1;
  });
  // Two more workers whose tasks ended: they wait idle for the next task.
  // The tasks run at once, so that neither reuses the other's worker.
  std::latch both_running(2);
  auto quick = rt.spawn([&] {
    both_running.arrive_and_wait();
    return 2;
  });
  auto other = rt.spawn([&] {
    both_running.arrive_and_wait();
    return 3;
  });
  ASSERT_EQ(quick.join().value(), 2);
  ASSERT_EQ(other.join().value(), 3);
  // One worker blocked in the stubborn task and two idle ones make 3, as idle workers count too.
  ASSERT_EQ(rt.thread_count(), 3u);
  EXPECT_FALSE(rt.shut_down(50ms));
  EXPECT_FALSE(stubborn.is_finished());
  // The idle ones left their loop at the stop and were joined; only the
  // stubborn task's worker is left to the process.
  EXPECT_EQ(rt.thread_count(), 1u);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  EXPECT_EQ(stubborn.join().value(), 1);
  // Giving up earlier was not final: now that the stubborn task is done, a second call sees the
  // last worker go and answers true.
  EXPECT_TRUE(rt.shut_down(30s));
  EXPECT_EQ(rt.thread_count(), 0u);
}

TEST(RuntimeTest, JoinForTimesOutAndTheTaskCanStillBeJoined) {
  Runtime rt;
  auto handle = rt.spawn([](std::stop_token stop) {
    sleep_for(1h, stop);
    return stop.stop_requested() ? 1 : 2;
  });
  auto early = handle.join_for(20ms);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), kDeadlineElapsed);
  // join_for gave up on the wait, not on the task, which sleeps on until this request. The 1 shows
  // that the stop ended it; a full sleep would give 2.
  handle.request_stop();
  EXPECT_EQ(handle.join().value(), 1);
}

TEST(RuntimeTest, TimeoutStopsTheTaskItGaveUpOn) {
  // The task may write this after timeout() has returned, so the flag is atomic and the test polls
  // for it before the local goes out of scope.
  std::atomic<bool> saw_stop{false};
  auto result = timeout(20ms, [&](std::stop_token stop) {
    sleep_for(1h, stop);
    saw_stop = stop.stop_requested();
    return 0;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kDeadlineElapsed);
  auto deadline = Clock::now() + 5s;
  while (!saw_stop && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(saw_stop);

  EXPECT_EQ(timeout(5s, [] { return 3; }).value(), 3);
  EXPECT_EQ(block_on([] { return 4; }).value(), 4);
}

TEST(RuntimeTest, SleepForWakesEarlyOnStop) {
  // GCC 12 under the sanitizers at -O2 takes stop_source's constructor,
  // which hands *this to its state, for a read of an uninitialised object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::stop_source source;
#pragma GCC diagnostic pop
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  auto started = Clock::now();
  // False means that a stop cut the sleep short; true, as for the 1 ms sleep below, means that the
  // whole time passed.
  EXPECT_FALSE(sleep_for(1h, source.get_token()));
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(sleep_for(1ms));
  EXPECT_FALSE(sleep_for(1h, source.get_token()));  // already stopped: no wait
}

TEST(ChannelTest, UnboundedKeepsOrderAndDrainsBeforeClosed) {
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(i));
  tx.close();
  EXPECT_FALSE(tx.send(9));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv().value(), i);
  // Closed comes only once the queue is empty: 0, 1 and 2 were still delivered after the close,
  // while the refused 9 was never queued.
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
}

TEST(ChannelTest, EndOfEverySenderClosesAndEndOfReceiverFailsSends) {
  auto [tx, rx] = channel<int>();
  {
    Sender<int> copy = tx;
    // Moving hands the sender over, so tx no longer keeps the channel open. Both remaining senders
    // end with this block, yet the value sent before that still arrives.
    Sender<int> moved = std::move(tx);
    ASSERT_TRUE(copy.send(1));
  }
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv_for(1h).error(), RecvError::Closed);

  auto [tx2, rx2] = channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
  EXPECT_TRUE(tx2.is_closed());
}

TEST(ChannelTest, WaitsEndByValueTimeoutOrStop) {
  auto [tx, rx] = channel<int>();
  // An open but empty channel answers Timeout even when no wait was asked for; there is no
  // separate answer for empty.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
  EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::Timeout);

  std::stop_source source;
  source.request_stop();
  // The sender is still alive and the queue is empty, so neither Closed nor a value can end this
  // wait; only the stop already requested can.
  EXPECT_EQ(rx.recv(source.get_token()).error(), RecvError::Stopped);
  EXPECT_EQ(rx.recv_for(1h, source.get_token()).error(), RecvError::Stopped);

  std::jthread late([tx = tx] {
    std::this_thread::sleep_for(20ms);
    tx.send(5);
  });
  EXPECT_EQ(rx.recv_for(10s).value(), 5);
}

TEST(ChannelTest, BoundedSendWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(2);
  int v = 1;
  EXPECT_EQ(tx.try_send(v), TrySend::Sent);
  ASSERT_TRUE(tx.send(2));
  v = 3;
  // 1 and 2 fill the two places, so 3 is refused at once instead of waiting.
  EXPECT_EQ(tx.try_send(v), TrySend::Full);

  std::stop_source source;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    source.request_stop();
  });
  EXPECT_FALSE(tx.send(3, source.get_token()));  // full until stopped

  std::atomic<bool> sent{false};
  std::jthread producer([&, tx = tx] { sent = tx.send(3); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  // Taking 1 frees a place, which lets the blocked send queue 3 behind 2. Only then can the
  // producer be joined.
  EXPECT_EQ(rx.recv().value(), 1);
  producer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.recv().value(), 2);
  EXPECT_EQ(rx.recv().value(), 3);
}

TEST(ChannelTest, SendAllQueuesInOrderOrFails) {
  auto [tx, rx] = channel<int>();
  const std::vector<int> values = {1, 2, 3};
  ASSERT_TRUE(tx.send(0));
  ASSERT_TRUE(tx.send_all(values));
  for (int expected = 0; expected <= 3; ++expected) EXPECT_EQ(rx.try_recv().value(), expected);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);

  // A bounded channel takes them as room frees up.
  auto [btx, brx] = bounded_channel<int>(2);
  std::atomic<bool> sent{false};
  // Three values do not fit in two places, so send_all cannot finish before the receiver has taken
  // at least one.
  std::jthread producer([&, btx = btx] { sent = btx.send_all(values); });
  for (int expected = 1; expected <= 3; ++expected) EXPECT_EQ(brx.recv_for(10s).value(), expected);
  producer.join();
  EXPECT_TRUE(sent);

  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send_all(values));
}

// Wakes the receiver once the values queued since it last took add up to
// `enough`.
struct SumWake : WakeTest<int> {
  explicit SumWake(int enough) : enough(enough) {}
  // Answers whether this value completes the sum. With `enough` at 10, the values 3, 4 and 5 give
  // 3, 7 and 12, so only the last one wakes the receiver.
  bool queued(const int& value) override {
    sum += value;
    return ready();
  }
  bool ready() const override { return sum >= enough; }
  // Without the reset, the 7 left from a first batch of 3 and 4 would make the next 3 reach 10 and
  // wake the receiver too early.
  void taken() override { sum = 0; }
  int enough;
  int sum = 0;
};

TEST(ChannelTest, AWakeTestDecidesWhenABatchReceiverTakesEverythingQueued) {
  auto [tx, rx] = channel<int>();
  rx.set_wake_test(std::make_shared<SumWake>(10));
  auto values = [](const std::deque<int>& taken) { return std::vector<int>(taken.begin(), taken.end()); };

  // Short of the test, the wait runs to its deadline and takes what is there.
  ASSERT_TRUE(tx.send(3));
  ASSERT_TRUE(tx.send(4));
  const auto started = Clock::now();
  auto early = rx.recv_all_until(started + 30ms);
  EXPECT_GE(Clock::now() - started, 30ms);
  ASSERT_TRUE(early);
  EXPECT_EQ(values(*early), (std::vector<int>{3, 4}));

  // Taking reset the test: 3 + 4 is short again, the 5 after them wakes a
  // receiver that would otherwise wait a minute.
  std::jthread producer([tx = tx] {
    tx.send(3);
    tx.send(4);
    std::this_thread::sleep_for(20ms);
    tx.send(5);
  });
  const auto waiting = Clock::now();
  auto woken = rx.recv_all_until(waiting + 60s);
  EXPECT_LT(Clock::now() - waiting, 30s);
  ASSERT_TRUE(woken);
  EXPECT_EQ(values(*woken), (std::vector<int>{3, 4, 5}));
  producer.join();

  // Nothing queued: Timeout at the deadline; the last sender's end wakes it.
  EXPECT_EQ(rx.recv_all_until(Clock::now() + 5ms).error(), RecvError::Timeout);
  // The lambda is mutable because it moves its capture out. The producer was joined and its copy
  // is gone, so this is the last sender and its end closes the channel.
  std::jthread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(tx);
  });
  const auto closing = Clock::now();
  EXPECT_EQ(rx.recv_all_until(closing + 60s).error(), RecvError::Closed);
  EXPECT_LT(Clock::now() - closing, 30s);
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  auto [tx, rx] = bounded_channel<int>(8);
  Runtime rt;
  // The handles are dropped at once. The test relies on this neither waiting for the task, as only
  // 8 values fit and nobody receives yet, nor ending it.
  for (int p = 0; p < 4; ++p)
    rt.spawn([tx = tx] {
      for (int i = 1; i <= 1000; ++i) tx.send(i);
    });
  { auto drop = std::move(tx); }
  long sum = 0;
  int count = 0;
  // Ends on the first error, which is Closed once the four tasks have dropped their senders and
  // the queue is drained. Had the test kept its own sender, the channel would stay open and the
  // loop would end only after a further 10 seconds.
  while (auto v = rx.recv_for(10s)) {
    sum += *v;
    ++count;
  }
  EXPECT_EQ(count, 4000);
  // Each task sends 1 to 1000, which add up to 1000 * 1001 / 2 = 500500.
  EXPECT_EQ(sum, 4L * 500500);
}

TEST(OneshotTest, DeliversOneValueOrClosedWhenSenderIsDropped) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_TRUE(tx.send("reply"));
  EXPECT_FALSE(tx.send("second"));
  EXPECT_EQ(rx.recv().value(), "reply");

  auto [tx2, rx2] = oneshot<int>();
  Runtime rt;
  // The closure owns the sender and never uses it. The throw ends the task, the sender goes with
  // the closure, and the receiver learns of it without waiting out its 10 seconds.
  rt.spawn([tx = std::move(tx2)]() mutable { throw std::runtime_error("task died"); });
  EXPECT_EQ(rx2.recv_for(10s).error(), RecvError::Closed);
}

}  // namespace
}  // namespace quorvel::runtime
