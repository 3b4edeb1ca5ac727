// Database start-up: opens the meeting database when its file exists and
// registers AppState; on a first launch opens and creates nothing and tells
// the front end, shortly after, to run its first-launch flow.
#pragma once

#include <chrono>

#include "base/result.h"
#include "database/manager.h"
#include "framework/app.h"

namespace quorvel::database {

struct StartupSettings {
  DatabaseSettings database;
  // How long after start-up the first-launch event is sent, so that the
  // window is listening.
  std::chrono::milliseconds first_launch_delay{500};
};

Status initialize_database_on_startup(const framework::AppHandle& app, const StartupSettings& settings = {});

// Waits the delay, then emits "first-launch-detected" with no payload.
void emit_first_launch_detected(framework::AppHandle app, std::chrono::milliseconds delay = std::chrono::milliseconds(500));

}  // namespace quorvel::database
