// The synthetic level wave: exact 32-bit values, one emitter after restarts,
// and the end of the task on a failed emit.
#include <gtest/gtest.h>

#include <mutex>

#include "audio/simple_level_monitor.h"
#include "base/log.h"
#include "shell/dispatch_harness.h"
#include "support/wait.h"
#include "support/log_expect.h"

namespace quorvel::audio {
namespace {

// A tick of 5 ms keeps the tests short: the longest wait, for 31 events, takes about 0.15 s.
constexpr LevelMonitorSettings kFastLevels{std::chrono::milliseconds(5)};

struct Collected {
  std::mutex mutex;
  std::vector<AudioLevels> events;
  // Takes the lock itself, so it must not be called while the mutex is held. The checks that hold
  // it read events.size() directly.
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

// The emitter holds its own share of the list, so a tick that ends late still has a valid place to
// write.
LevelEmitter collect_into(std::shared_ptr<Collected> into) {
  return [into](const AudioLevels& levels) -> Status {
    std::lock_guard lock(into->mutex);
    into->events.push_back(levels);
    return {};
  };
}

void wait_for(const std::function<bool()>& done) { quorvel::testing::wait_until(done, std::chrono::seconds(10)); }

TEST(LevelMonitor, WaveValuesAreExact) {
  shell::testing::DispatchHarness harness;
  std::mutex mutex;
  std::vector<std::string> payloads;
  harness.handle().listen("audio-levels", [&](const std::string& p) {
    std::lock_guard lock(mutex);
    payloads.push_back(p);
  });
  // The same name twice must give two entries with equal values, as the wave does not depend on
  // the device.
  start_level_monitoring(harness.handle(), {"Mic", "Mic"}, kFastLevels);
  wait_for([&] {
    std::lock_guard lock(mutex);
    return payloads.size() >= 16;
  });
  stop_level_monitoring();
  // Gives a tick already in progress time to finish. It must come before the lock, which the
  // listener needs as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::lock_guard lock(mutex);
  ASSERT_GE(payloads.size(), 16u);
  // Cuts off the timestamp, which differs from run to run, and leaves only the levels for the
  // exact comparison.
  auto levels = [&](std::size_t i) {
    auto at = payloads[i].find(",\"levels\":");
    return payloads[i].substr(at);
  };
  // The peak is 1.2 times the level: 0.07986674 gives 0.09584009. The first tick is inactive and
  // the second, at 0.15893547, is active, so the threshold lies between them.
  EXPECT_EQ(levels(0), R"(,"levels":[{"device_name":"Mic","device_type":"input","rms_level":0.07986674,)"
                       R"("peak_level":0.09584009,"is_active":false},{"device_name":"Mic","device_type":"input",)"
                       R"("rms_level":0.07986674,"peak_level":0.09584009,"is_active":false}]})");
  EXPECT_NE(levels(1).find(R"("rms_level":0.15893547,"peak_level":0.19072257,"is_active":true)"), std::string::npos);
  EXPECT_TRUE(payloads[0].starts_with(R"({"timestamp":)"));
  // The text before the number is 13 characters long, and the conversion stops at the comma after
  // it.
  auto stamp = std::stoull(payloads[0].substr(13));
  auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  // The difference is unsigned, so a stamp in the future wraps to a huge value and fails too.
  EXPECT_LE(now - stamp, 10'000u);
}

TEST(LevelMonitor, PeakEmptyListAndOneEmitterAfterRestarts) {
  auto wave = std::make_shared<Collected>();
  start_level_monitoring_with(collect_into(wave), {"A"}, kFastLevels);
  wait_for([&] { return wave->size() >= 31; });
  // Two quick starts: only the newest task emits, on the empty list. A task
  // caught mid-tick by its replacement may finish that one tick.
  auto replaced = std::make_shared<Collected>();
  auto newest = std::make_shared<Collected>();
  start_level_monitoring_with(collect_into(replaced), {}, kFastLevels);
  start_level_monitoring_with(collect_into(newest), {}, kFastLevels);
  // Read after both restarts, so the only growth still allowed is the one tick that was under way.
  std::size_t old_count = wave->size();
  wait_for([&] { return newest->size() >= 20; });
  stop_level_monitoring();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_LE(wave->size(), old_count + 1) << "the replaced task stopped emitting";
  EXPECT_LE(replaced->size(), 1u);
  std::lock_guard lock(wave->mutex);
  ASSERT_GE(wave->events.size(), 31u);
  std::size_t peak = 0;
  // Looks for the highest of the first 31 samples. The strict comparison keeps the earliest of
  // equal values.
  for (std::size_t i = 0; i < 31; ++i)
    if (wave->events[i].levels[0].rms_level > wave->events[peak].levels[0].rms_level) peak = i;
  EXPECT_EQ(peak, 15u);
  EXPECT_FLOAT_EQ(wave->events[15].levels[0].peak_level, wave->events[15].levels[0].rms_level * 1.2f);
  std::lock_guard lock2(newest->mutex);
  ASSERT_GE(newest->events.size(), 20u);
  for (auto& e : newest->events) EXPECT_TRUE(e.levels.empty());
}

TEST(LevelMonitor, FailedEmitEndsTheLoopWithTheFlagSet) {
  log::ScopedCapture capture;
  std::atomic<int> calls{0};
  start_level_monitoring_with(
      [&](const AudioLevels&) -> Status {
        ++calls;
        return Err("window gone");
      },
      {"Mic"}, kFastLevels);
  // Waits for the task's last message, so the pause and the count after it show that no second
  // emit was tried.
  wait_for([&] { return capture->contains("Audio level monitoring task ended"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(logged(capture, "Failed to emit audio levels: window gone"));
  // A task that ends by itself leaves the flag set, so the flag alone does not prove that levels
  // are still being emitted. The explicit stop clears it.
  EXPECT_TRUE(LEVEL_MONITORING_ACTIVE.load());
  stop_level_monitoring();
  EXPECT_FALSE(LEVEL_MONITORING_ACTIVE.load());
}

}  // namespace
}  // namespace quorvel::audio
