// A synthetic level meter for the device picker: no device is opened; every
// named device gets the same smooth |sin| wave, sent as "audio-levels".
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/device_replies.h"
#include "base/result.h"
#include "framework/app.h"

namespace quorvel::audio {

// Set while monitoring is wanted; a failed emit ends the task and leaves it set.
extern std::atomic<bool> LEVEL_MONITORING_ACTIVE;

struct LevelMonitorSettings {
  std::chrono::milliseconds interval{100};  // between events, and the restart pause
};

using LevelEmitter = std::function<Status(const AudioLevels& levels)>;

// One entry per name, in order, all at `level`.
std::vector<DeviceLevel> device_levels(const std::vector<std::string>& device_names, float level);

void start_level_monitoring(framework::AppHandle app, std::vector<std::string> device_names,
                            LevelMonitorSettings settings = {});
// The same with the events handed to `emit` instead of the front end.
void start_level_monitoring_with(LevelEmitter emit, std::vector<std::string> device_names,
                                 LevelMonitorSettings settings = {});
void stop_level_monitoring();

// The task body. It ends when the flag is clear before a wait, when a newer
// start has taken over, or when an emit fails.
void run_level_monitor(LevelEmitter emit, std::vector<std::string> device_names, std::uint64_t generation,
                       LevelMonitorSettings settings = {});

}  // namespace quorvel::audio
