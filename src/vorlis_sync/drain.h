// The drain pass of the sync queue: up to ten due pushes, oldest first, each
// rebuilt from the live meeting rows and sent as "upload_meeting_artifact".
//
//   drain_sync_queue(app, config, pool);   // once per worker cycle
//
// Each outcome lands in the meeting's vorlis_sync (never over "opted_out")
// and in the queue row (deleted or rescheduled, only while it is as the pass
// read it, so a push queued again meanwhile stays due). Every success emits
// "vorlis-sync-updated" with the meeting id. A 401 ends the pass. Failures
// are logged at warn under app_lib::vorlis_sync and never returned.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

#include "database/pool.h"
#include "framework/app.h"
#include "stt_engine/relay_config.h"

namespace quorvel::vorlis_sync {

inline constexpr std::string_view kSyncUpdatedEvent = "vorlis-sync-updated";
inline constexpr int64_t kPushesPerPass = 10;

// The upload's time limit is the worker's tool_timeout setting.
void drain_sync_queue(const framework::AppHandle& app, const stt_engine::RelayConfig& config,
                      const database::Pool& pool, std::stop_token stop = {});

}  // namespace quorvel::vorlis_sync
