#include "framework/event_loop.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quorvel::framework {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls whatever the machine's load, so the poll is what runs here.
constexpr double kEvenWhenBusy = 1e9;

bool wait_until(const std::atomic<int>& value, int at_least, std::chrono::seconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (value.load() < at_least) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

void pause_for(std::chrono::microseconds d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) std::this_thread::yield();
}

// Each job is posted a while after the one before it ran: at once, while
// the loop still polls, just as its poll ends, and once it sleeps. None may
// wait for a wake-up that never comes.
TEST(EventLoopPoll, EveryJobRunsWhereverItMeetsThePoll) {
  EventLoop loop;
  loop.set_spin(SpinPolicy{200us, kEvenWhenBusy});
  std::atomic<int> ran{0};
  auto result = std::async(std::launch::async, [&] { return loop.run(); });
  const std::chrono::microseconds delays[] = {0us, 20us, 150us, 195us, 200us, 205us, 260us, 500us, 2000us};
  constexpr int kJobs = 450;
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(wait_until(ran, i)) << "job " << i - 1 << " never ran";
    pause_for(delays[i % std::size(delays)]);
    ASSERT_TRUE(loop.post([&] { ++ran; }));
  }
  ASSERT_TRUE(wait_until(ran, kJobs)) << "the last job never ran";
  loop.quit(3);
  EXPECT_EQ(result.get(), 3);
}

// A loop polling with a budget far longer than any wait here still ends
// as soon as it is told to.
TEST(EventLoopPoll, QuitEndsAPollAtOnce) {
  EventLoop loop;
  loop.set_spin(SpinPolicy{60s, kEvenWhenBusy});
  std::atomic<int> ran{0};
  ASSERT_TRUE(loop.post([&] { ++ran; }));
  auto result = std::async(std::launch::async, [&] { return loop.run(); });
  ASSERT_TRUE(wait_until(ran, 1));
  std::this_thread::sleep_for(20ms);  // into the poll
  auto asked = Clock::now();
  loop.quit(5);
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "the poll held the loop";
  EXPECT_EQ(result.get(), 5);
  EXPECT_LT(Clock::now() - asked, 20s);
  EXPECT_FALSE(loop.post([] {}));
}

TEST(AdaptiveSpin, MissesShrinkTheBudgetAndShortSleepsRestoreIt) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: never polls";
  AdaptiveSpin spin(SpinPolicy{64us, kEvenWhenBusy});
  for (int i = 0; i < 12 && spin.budget() > 0ns; ++i) EXPECT_FALSE(spin.spin([] { return false; }));
  EXPECT_EQ(spin.budget(), 0ns);
  EXPECT_FALSE(spin.armed());
  spin.slept(1ms);  // work that came later than any poll would wait
  EXPECT_EQ(spin.budget(), 0ns);
  spin.slept(10us);
  EXPECT_GE(spin.budget(), 20us);
  EXPECT_LE(spin.budget(), 64us);
  EXPECT_TRUE(spin.spin([] { return true; }));
}

TEST(AdaptiveSpin, ABusyMachineIsNeverPolledOn) {
  AdaptiveSpin spin(SpinPolicy{1s, 0.0});  // any load counts as busy
  int polls = 0;
  EXPECT_FALSE(spin.spin([&] { return ++polls, false; }));
  EXPECT_EQ(polls, 0);
}

}  // namespace
}  // namespace quorvel::framework
