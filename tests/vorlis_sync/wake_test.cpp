/*
 * Checks that SyncWake keeps at most one pending signal: raises made before a wait merge into one,
 * and the next wait uses it up. A wait returns true for a raise, and false for a timeout or a stop
 * request.
 */
#include "vorlis_sync/wake.h"

#include <thread>

#include <gtest/gtest.h>

namespace quorvel::vorlis_sync {
namespace {

using namespace std::chrono_literals;

TEST(SyncWakeTest, RaisesCollapseIntoOnePendingWakeUp) {
  SyncWake wake;
  EXPECT_FALSE(wake.wait_for(0ms));
  for (int i = 0; i < 3; ++i) wake.raise();
  EXPECT_TRUE(wake.wait_for(10s));
  EXPECT_FALSE(wake.wait_for(20ms));
}

TEST(SyncWakeTest, ARaiseWakesAWaiterAndAStopEndsTheWait) {
  SyncWake wake;
  std::thread raiser([&] {
    std::this_thread::sleep_for(20ms);
    wake.raise();
  });
  EXPECT_TRUE(wake.wait_for(60s));
  raiser.join();

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // Timeout and stop both return false, so the elapsed time tells them apart: a timeout would take
  // the full 60s.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(wake.wait_for(60s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  stopper.join();
}

}  // namespace
}  // namespace quorvel::vorlis_sync
