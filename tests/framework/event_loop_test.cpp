#include "framework/event_loop.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace quorvel::framework {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::atomic<int>& value, int at_least, std::chrono::seconds limit = 30s) {
  auto deadline = Clock::now() + limit;
  while (value.load() < at_least) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Posts from several threads at once, some before the loop runs, some while
// it runs jobs, some while it sleeps: every job runs once, on the loop
// thread, and each thread's jobs in the order they were posted.
TEST(EventLoop, EveryPostedJobRunsOnceInItsPostersOrder) {
  EventLoop loop;
  constexpr int kThreads = 4, kJobs = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> ran{0}, off_thread{0};
  ASSERT_TRUE(loop.post([&] {
    ++ran;
    seen[0].push_back(-1);
  }));
  auto result = std::async(std::launch::async, [&] { return loop.run(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        if (i % 97 == 0) std::this_thread::sleep_for(200us);  // let the loop fall asleep
        ASSERT_TRUE(loop.post([&, t, i] {
          if (!loop.is_loop_thread()) ++off_thread;
          seen[t].push_back(i);
          ++ran;
        }));
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(wait_until(ran, kThreads * kJobs + 1)) << "a job was left waiting: " << ran.load();
  loop.quit(3);
  EXPECT_EQ(result.get(), 3);
  EXPECT_EQ(off_thread.load(), 0);
  ASSERT_EQ(seen[0].front(), -1) << "the job posted before run() ran first";
  seen[0].erase(seen[0].begin());
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

// The loop thread also runs its I/O context's handlers, between jobs; a
// quit ends the loop after the job in progress, drops the queued ones (their
// owners see them go) and refuses later posts, while the I/O handlers left
// run on whoever takes the context over.
TEST(EventLoop, QuitEndsAfterTheJobInProgressAndLeavesIoHandlersForTheNextRunner) {
  EventLoop loop;
  auto io = loop.io_context();
  std::atomic<int> handler_on_loop{0};
  boost::asio::post(*io, [&] { handler_on_loop = loop.is_loop_thread() ? 1 : -1; });

  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  std::atomic<int> ran{0};
  ASSERT_TRUE(loop.post([&] {
    ++ran;
    loop.quit(7);
    // Both posted after the quit was asked for: the job is refused, the
    // handler waits in the context.
    EXPECT_FALSE(loop.post([] {}));
    boost::asio::post(*io, [&] { ++ran; });
  }));
  ASSERT_TRUE(loop.post([&, keep = std::move(dropped)] { ran += 100; }));

  auto result = std::async(std::launch::async, [&] { return loop.run(); });
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
  EXPECT_EQ(handler_on_loop.load(), 1);
  EXPECT_EQ(ran.load(), 1) << "only the job that quit ran";
  EXPECT_TRUE(watch.expired()) << "the queued job was dropped with the loop";
  EXPECT_FALSE(loop.running());

  std::thread next([&] { io->run(); });
  next.join();
  EXPECT_EQ(ran.load(), 2) << "the handler left waiting ran on the next runner";
}

}  // namespace
}  // namespace quorvel::framework
