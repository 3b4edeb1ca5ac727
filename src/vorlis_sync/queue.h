// The durable push queue of the meeting sync (table vorlis_sync_queue) and
// the sync state of a meeting (meetings.vorlis_sync).
//
//   TRY(enqueue_sync_push(pool, meeting_id, "transcript", payload));
//   wake_sync_worker();
//   ...                                      // the drain pass, per due row:
//   reschedule_sync_push(pool, row);         // failed: back-off
//   delete_sync_push(pool, row);             // done or dropped
//
// Every operation is one statement (two for a reschedule) on a pooled
// connection, without a transaction. Log lines go to app_lib::vorlis_sync.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/pool.h"
#include "json/value.h"

namespace quorvel::vorlis_sync {

inline constexpr std::string_view kSyncLogTarget = "app_lib::vorlis_sync";

// One queue row as the drain pass read it.
struct QueuedPush {
  std::string id;
  std::string client_meeting_id;
  std::string kind;
  std::string payload_json;
  int64_t attempts = 0;
  std::string next_attempt_at;
  std::string created_at;

  static database::DbResult<QueuedPush> from_row(const database::Row& row);
  bool operator==(const QueuedPush&) const = default;
};

// The current UTC time as every sync time is written ("...T09:30:00Z").
int64_t sync_now_unix_seconds();
std::string sync_time_now();

// Queues a push due now with no attempts ("wsq-" + a new UUID). A push of
// that meeting and kind already queued keeps its id and created_at, and
// takes the payload, attempts 0 and due now. Logs nothing.
database::DbResult<void> enqueue_sync_push(const database::Pool& pool, std::string_view client_meeting_id,
                                           std::string_view kind, std::string_view payload_json);
database::DbResult<void> enqueue_sync_push_at(const database::Pool& pool, std::string_view client_meeting_id,
                                              std::string_view kind, std::string_view payload_json,
                                              int64_t now_unix_seconds);

// The delay after a failed attempt: 30 s * 2^clamp(attempts, 0, 8).
int64_t sync_backoff_seconds(int64_t attempts);

// After a failed upload: attempts + 1, due after the back-off, and the
// meeting in "error" from the fifth failure on (never over "opted_out").
// Changes the row only while it still holds the payload, attempts and due
// time read, so a push queued again meanwhile stays due at once.
void reschedule_sync_push(const database::Pool& pool, const QueuedPush& row);
void reschedule_sync_push_at(const database::Pool& pool, const QueuedPush& row, int64_t now_unix_seconds);

// Removes the row, again only while it is as read.
void delete_sync_push(const database::Pool& pool, const QueuedPush& row);

// Removes every push of the meeting, whatever its state.
void clear_sync_pushes_for_meeting(const database::Pool& pool, std::string_view client_meeting_id);

// Whether the meeting's summary job holds a non-blank result.
bool summary_result_for_meeting(const database::Pool& pool, std::string_view meeting_id);

// After a summary was stored: queues a summary push and wakes the worker,
// only for a meeting in "pending", "synced" or "error". Never fails.
void enqueue_summary_push(const database::Pool& pool, std::string_view meeting_id);

// {"vorlis_meeting_id": text|null, "vorlis_sync": text|null}; errors
// "database error: ..." and "meeting not found".
Result<json::Value> vorlis_sync_state_of_meeting(const database::Pool& pool, std::string_view meeting_id);

}  // namespace quorvel::vorlis_sync
