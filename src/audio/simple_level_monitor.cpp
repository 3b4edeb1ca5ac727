/*
 * Produces made-up audio levels at a steady pace on a background task and hands them to an
 * emitter. A start clears the shared flag, pauses, sets it again and takes a new generation number
 * for its task. The task goes on while the flag is set and its number is the newest, so a stop
 * ends it through the flag and a restart through either one.
 */
#include "audio/simple_level_monitor.h"

#include <cmath>
#include <thread>

#include "base/debug_quote.h"
#include "base/log.h"
#include "base/runtime.h"

namespace quorvel::audio {
namespace {

constexpr std::string_view kSimpleLevelMonitorTarget = "app_lib::audio::simple_level_monitor";

// The newest start's number; older tasks see they are replaced and end, so a
// quick restart never leaves two emitters.
std::atomic<std::uint64_t> current_generation{0};

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge number as
  // unsigned.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

std::atomic<bool> LEVEL_MONITORING_ACTIVE{false};

std::vector<DeviceLevel> device_levels(const std::vector<std::string>& device_names, float level) {
  std::vector<DeviceLevel> levels;
  levels.reserve(device_names.size());
  // At the wave's top of 0.8 the scaled value is 0.96, so it stays below 1. A level of exactly
  // 0.1f does not pass the last test.
  for (const auto& name : device_names)
    levels.push_back({name, "input", level, level * 1.2f, level > 0.1f});
  return levels;
}

void run_level_monitor(LevelEmitter emit, std::vector<std::string> device_names, std::uint64_t generation,
                       LevelMonitorSettings settings) {
  float phase = 0.0f;
  while (LEVEL_MONITORING_ACTIVE.load() && current_generation.load() == generation) {
    // A stop during this wait is noticed only by the loop condition, so one more event can still
    // go out.
    std::this_thread::sleep_for(settings.interval);
    // Replaced during the wait: the newer task emits instead.
    if (current_generation.load() != generation) break;
    // The |sin| wave repeats every pi, about 31 steps of 0.1, or some 3 seconds at the default
    // interval.
    phase += 0.1f;
    float level = std::fabs(std::sin(phase)) * 0.8f;
    AudioLevels payload{now_ms(), device_levels(device_names, level)};
    if (auto sent = emit(payload); !sent) {
      log::error(kSimpleLevelMonitorTarget, "Failed to emit audio levels: {}", sent.error());
      break;
    }
  }
  log::info(kSimpleLevelMonitorTarget, "Audio level monitoring task ended");
}

void start_level_monitoring_with(LevelEmitter emit, std::vector<std::string> device_names,
                                 LevelMonitorSettings settings) {
  log::info(kSimpleLevelMonitorTarget, "Starting simplified audio level monitoring for devices: {}",
            debug_list(device_names));
  LEVEL_MONITORING_ACTIVE.store(false);
  // Gives a running task one interval to see the cleared flag. One that sleeps past it is caught
  // by the generation number instead.
  std::this_thread::sleep_for(settings.interval);
  LEVEL_MONITORING_ACTIVE.store(true);
  std::uint64_t generation = ++current_generation;
  runtime::spawn([emit = std::move(emit), names = std::move(device_names), generation, settings]() mutable {
    run_level_monitor(std::move(emit), std::move(names), generation, settings);
  });
}

void start_level_monitoring(framework::AppHandle app, std::vector<std::string> device_names,
                            LevelMonitorSettings settings) {
  auto emit = [app = std::move(app)](const AudioLevels& levels) {
    return app.emit("audio-levels", write_audio_levels(levels));
  };
  start_level_monitoring_with(std::move(emit), std::move(device_names), settings);
}

void stop_level_monitoring() {
  log::info(kSimpleLevelMonitorTarget, "Stopping simplified audio level monitoring");
  // Returns without waiting for the task, which ends by itself.
  LEVEL_MONITORING_ACTIVE.store(false);
}

}  // namespace quorvel::audio
