/*
 * Keeps the queue of pushes waiting for upload, one row per meeting and kind, and reads the sync
 * state that goes with them. Enqueueing inserts a row due at once or refreshes the existing one;
 * after an attempt the row is deleted or its due time moved back. Those two steps act only while
 * the row is still as the caller read it, so a push queued again during an upload survives. Their
 * failures are logged, not returned.
 */
#include "vorlis_sync/queue.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/log.h"
#include "base/time.h"
#include "base/unicode.h"
#include "database/repositories/transcript.h"
#include "vorlis_sync/wake.h"

namespace quorvel::vorlis_sync {

using database::DbResult;

DbResult<QueuedPush> QueuedPush::from_row(const database::Row& row) {
  QueuedPush push;
  push.id = TRY(row.get<std::string>("id"));
  push.client_meeting_id = TRY(row.get<std::string>("client_meeting_id"));
  push.kind = TRY(row.get<std::string>("kind"));
  push.payload_json = TRY(row.get<std::string>("payload_json"));
  push.attempts = TRY(row.get<int64_t>("attempts"));
  push.next_attempt_at = TRY(row.get<std::string>("next_attempt_at"));
  push.created_at = TRY(row.get<std::string>("created_at"));
  return push;
}

int64_t sync_now_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string sync_time_now() { return time::format_utc_whole_seconds(sync_now_unix_seconds()); }

DbResult<void> enqueue_sync_push(const database::Pool& pool, std::string_view client_meeting_id,
                                 std::string_view kind, std::string_view payload_json) {
  return enqueue_sync_push_at(pool, client_meeting_id, kind, payload_json, sync_now_unix_seconds());
}

DbResult<void> enqueue_sync_push_at(const database::Pool& pool, std::string_view client_meeting_id,
                                    std::string_view kind, std::string_view payload_json, int64_t now_unix_seconds) {
  const std::string now = time::format_utc_whole_seconds(now_unix_seconds);
  const std::string id = database::new_prefixed_id("wsq-");
  auto conn = TRY(pool.acquire());
  // Needs a unique key on (client_meeting_id, kind). On a conflict the new id is discarded and the
  // stored id and created_at stay, so the push keeps its place in the oldest-first order while its
  // attempts restart at 0 and it is due now.
  TRY(conn->execute(
      "INSERT INTO vorlis_sync_queue (id, client_meeting_id, kind, payload_json, attempts, next_attempt_at, "
      "created_at) VALUES (?, ?, ?, ?, 0, ?, ?) ON CONFLICT (client_meeting_id, kind) DO UPDATE SET "
      "payload_json = excluded.payload_json, attempts = 0, next_attempt_at = excluded.next_attempt_at",
      id, client_meeting_id, kind, payload_json, now, now));
  return {};
}

// Doubles from 30 seconds: 0 attempts give 30, 3 give 240, and 8 or more give 7680, a little over
// two hours. The clamp also keeps a negative or huge stored count from making the shift undefined.
int64_t sync_backoff_seconds(int64_t attempts) { return int64_t{30} << std::clamp<int64_t>(attempts, 0, 8); }

void reschedule_sync_push(const database::Pool& pool, const QueuedPush& row) {
  reschedule_sync_push_at(pool, row, sync_now_unix_seconds());
}

void reschedule_sync_push_at(const database::Pool& pool, const QueuedPush& row, int64_t now_unix_seconds) {
  // A stored count at the top of the range stays there instead of wrapping.
  const int64_t attempts = row.attempts == INT64_MAX ? row.attempts : row.attempts + 1;
  // Uses the count before this failure, so the first failure (attempts 0) waits 30 seconds, not
  // 60.
  const std::string next = time::format_utc_whole_seconds(now_unix_seconds + sync_backoff_seconds(row.attempts));
  // The id alone would not do, since queueing again keeps it; the payload, count and due time tell
  // whether the row was refreshed.
  DbResult<uint64_t> changed = [&]() -> DbResult<uint64_t> {
    auto conn = TRY(pool.acquire());
    return conn->execute(
        "UPDATE vorlis_sync_queue SET attempts = ?, next_attempt_at = ? WHERE id = ? AND payload_json = ? "
        "AND attempts = ? AND next_attempt_at = ?",
        attempts, next, row.id, row.payload_json, row.attempts, row.next_attempt_at);
  }();
  if (!changed) {
    log::warn(kSyncLogTarget, "vorlis-sync: failed to reschedule queue row {}: {}", row.id, changed.error().text());
    return;
  }
  // Queued again meanwhile: the fresh push owns the row and the meeting's state.
  if (*changed == 0) return;
  // The fifth failure in a row arrives with attempts 4, waits 480 seconds, stores 5 and also turns
  // the meeting to "error". The row stays queued, so retries go on and a later success can still
  // set "synced".
  if (attempts < 5) return;
  DbResult<uint64_t> failed = [&]() -> DbResult<uint64_t> {
    auto conn = TRY(pool.acquire());
    return conn->execute("UPDATE meetings SET vorlis_sync = ? WHERE id = ? AND COALESCE(vorlis_sync, '') != ?", "error",
                         row.client_meeting_id, "opted_out");
  }();
  if (!failed)
    log::warn(kSyncLogTarget, "vorlis-sync: failed to record sync state for {}: {}", row.client_meeting_id,
              failed.error().text());
}

// Deleting no row is not a failure: the push was queued again meanwhile or is already gone.
void delete_sync_push(const database::Pool& pool, const QueuedPush& row) {
  DbResult<uint64_t> done = [&]() -> DbResult<uint64_t> {
    auto conn = TRY(pool.acquire());
    return conn->execute(
        "DELETE FROM vorlis_sync_queue WHERE id = ? AND payload_json = ? AND attempts = ? AND next_attempt_at = ?",
        row.id, row.payload_json, row.attempts, row.next_attempt_at);
  }();
  if (!done) log::warn(kSyncLogTarget, "vorlis-sync: failed to remove queue row {}: {}", row.id, done.error().text());
}

// Unlike delete_sync_push, takes the meeting's rows whatever their count or due time, including
// ones just queued.
void clear_sync_pushes_for_meeting(const database::Pool& pool, std::string_view client_meeting_id) {
  DbResult<uint64_t> done = [&]() -> DbResult<uint64_t> {
    auto conn = TRY(pool.acquire());
    return conn->execute("DELETE FROM vorlis_sync_queue WHERE client_meeting_id = ?", client_meeting_id);
  }();
  if (!done)
    log::warn(kSyncLogTarget, "vorlis-sync: failed to clear queue rows for meeting {}: {}", client_meeting_id,
              done.error().text());
}

// A failed read answers false, the same as no summary; NULL and blank text count as none too.
bool summary_result_for_meeting(const database::Pool& pool, std::string_view meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return false;
  auto result = (*conn)->query_optional<std::optional<std::string>>(
      "SELECT result FROM summary_processes WHERE meeting_id = ?", meeting_id);
  return result && *result && **result && !unicode::is_blank(***result);
}

void enqueue_summary_push(const database::Pool& pool, std::string_view meeting_id) {
  DbResult<std::optional<std::optional<std::string>>> state = [&]() -> DbResult<std::optional<std::optional<std::string>>> {
    auto conn = TRY(pool.acquire());
    return conn->query_optional<std::optional<std::string>>("SELECT vorlis_sync FROM meetings WHERE id = ?",
                                                            meeting_id);
  }();
  if (!state || !*state || !**state) return;
  const std::string& text = ***state;
  // Only a meeting already taking part in the sync gets a summary push; "opted_out" stops here,
  // and a NULL state stopped above.
  if (text != "pending" && text != "synced" && text != "error") return;
  auto queued = enqueue_sync_push(pool, meeting_id, "summary", "{}");
  if (!queued) {
    log::warn(kSyncLogTarget, "vorlis-sync: failed to enqueue summary push for {}: {} (a later save retries)",
              meeting_id, queued.error().text());
    return;
  }
  // Woken only once the row is stored; earlier, the worker could look and find nothing.
  wake_sync_worker();
}

Result<json::Value> vorlis_sync_state_of_meeting(const database::Pool& pool, std::string_view meeting_id) {
  struct StateRow {
    std::optional<std::string> vorlis_sync;
    std::optional<std::string> vorlis_meeting_id;
    static DbResult<StateRow> from_row(const database::Row& row) {
      return StateRow{TRY(row.get<std::optional<std::string>>("vorlis_sync")),
                      TRY(row.get<std::optional<std::string>>("vorlis_meeting_id"))};
    }
  };
  DbResult<std::optional<StateRow>> found = [&]() -> DbResult<std::optional<StateRow>> {
    auto conn = TRY(pool.acquire());
    return conn->query_optional<StateRow>("SELECT vorlis_sync, vorlis_meeting_id FROM meetings WHERE id = ?",
                                          unicode::trim(meeting_id));
  }();
  if (!found) return Err("database error: " + found.error().text());
  if (!*found) return Err("meeting not found");
  const StateRow& row = **found;
  json::Object reply;
  // An empty stored cloud id is answered as null, while the state below is passed on as stored,
  // even when empty.
  reply.insert_or_assign("vorlis_meeting_id", row.vorlis_meeting_id && !row.vorlis_meeting_id->empty()
                                                  ? json::Value(*row.vorlis_meeting_id)
                                                  : json::Value());
  reply.insert_or_assign("vorlis_sync", row.vorlis_sync ? json::Value(*row.vorlis_sync) : json::Value());
  return json::Value(std::move(reply));
}

}  // namespace quorvel::vorlis_sync
