// The sync worker: one background task for the life of the process. After a
// start delay it runs cycles that never overlap (the forget feed, then the
// drain pass) and between them waits for SYNC_WAKE or the cycle period.
//
//   start_sync_worker(app, paths);      // once, from the setup step; detached
//
// The forget feed purges local meetings that were deleted in the cloud: the
// recording folder (only inside the recordings roots), the rows and the
// queued pushes, and then moves the tombstone cursor of "vorlis-sync.json".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "database/pool.h"
#include "framework/app.h"
#include "platform/paths.h"
#include "stt_engine/relay_config.h"
#include "vorlis_sync/wake.h"

namespace quorvel::vorlis_sync {

inline constexpr std::string_view kTombstoneCursorKey = "tombstone_cursor";
// The start delay in whole milliseconds, read once when the worker starts
// (a reviewer or a test need not wait the 15 s).
inline constexpr const char* kSyncStartDelayVariable = "QUORVEL_SYNC_START_DELAY_MS";
inline constexpr std::chrono::milliseconds kMaxSyncStartDelay{86'400'000};

// Periods and seams of the worker. An app may manage its own value (tests
// shorten the periods and replace the seams); else these defaults hold.
struct SyncWorkerSettings {
  std::chrono::milliseconds start_delay{15'000};
  std::chrono::milliseconds cycle_period{60'000};
  std::chrono::milliseconds tool_timeout{30'000};
  // The start delay's sleep; false when stopped.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep =
      [](std::chrono::milliseconds d, std::stop_token stop) { return runtime_sleep(d, std::move(stop)); };
  // Removes a folder with everything in it (a missing folder is no error).
  std::function<std::error_code(const std::filesystem::path&)> remove_folder = remove_folder_tree;
  // Called when a cycle begins (tests count cycles); may be empty.
  std::function<void()> on_cycle{};
  SyncWake* wake = nullptr;  // null: SYNC_WAKE

  static bool runtime_sleep(std::chrono::milliseconds d, std::stop_token stop);
  static std::error_code remove_folder_tree(const std::filesystem::path& folder);
};

SyncWorkerSettings sync_worker_settings(const framework::AppHandle& app);

// The variable's value: digits only, at most kMaxSyncStartDelay; none for
// anything else.
std::optional<std::chrono::milliseconds> parse_sync_start_delay(std::string_view text);

// The stored cursor, trimmed; "" when absent, not a string or unreadable.
std::string read_tombstone_cursor(const framework::AppHandle& app);
// Stores the cursor; failures are logged and dropped.
void write_tombstone_cursor(const framework::AppHandle& app, const std::string& cursor);

// One pass of the forget feed for a paired device.
void run_forget_feed(const framework::AppHandle& app, const database::Pool& pool,
                     const stt_engine::RelayConfig& config, const platform::Paths& paths, std::stop_token stop);

// One cycle without its wait: nothing while the database is not open or the
// device is not paired.
void run_sync_cycle(const framework::AppHandle& app, const platform::Paths& paths, std::stop_token stop);

// The start delay, then cycles until `stop` is requested (in the program:
// never, as the runtime outlives every window).
void run_vorlis_sync_worker(framework::AppHandle app, const platform::Paths& paths, std::stop_token stop);

// Spawns the worker on the task runtime and drops its handle. Unless the app
// manages its own settings, a set kSyncStartDelayVariable replaces the start
// delay (an unusable value is logged and the default kept). Fails when the
// runtime cannot start it.
Status start_sync_worker(framework::AppHandle app, const platform::Paths& paths);

}  // namespace quorvel::vorlis_sync
