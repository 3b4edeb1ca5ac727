/*
 * Sends due queue rows to the cloud one after another and records each outcome in the meeting and
 * the row. A pass reads its batch first, then takes each row through the live meeting, the
 * argument builder and the tool call. A row is deleted when it was accepted, finally refused or
 * has nothing to send, and rescheduled when a retry may help. The batch is only a snapshot, so the
 * queue may change while uploads run.
 */
#include "vorlis_sync/drain.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "json/json.h"
#include "vorlis_sync/queue.h"
#include "vorlis_sync/tool_call.h"
#include "vorlis_sync/upload_args.h"
#include "vorlis_sync/worker.h"

namespace quorvel::vorlis_sync {

using database::DbResult;

namespace {

// Every state update of the pass leaves an opted-out meeting alone.
constexpr std::string_view kSetStateSql =
    "UPDATE meetings SET vorlis_sync = ? WHERE id = ? AND COALESCE(vorlis_sync, '') != ?";
// Used for an accepted transcript: the reply's cloud id replaces the stored one. COALESCE matters
// in the guard, since NULL != 'opted_out' is NULL in SQL and a meeting with no state yet would
// never match.
constexpr std::string_view kSetStateAndIdSql =
    "UPDATE meetings SET vorlis_sync = ?, vorlis_meeting_id = ? WHERE id = ? AND COALESCE(vorlis_sync, '') != ?";
// Used for the other kinds: a stored cloud id stays. With "vm-1" stored, a reply naming "vm-2"
// changes only the state; with NULL or '' stored, "vm-2" is written.
constexpr std::string_view kSetStateKeepIdSql =
    "UPDATE meetings SET vorlis_sync = ?, vorlis_meeting_id = CASE WHEN vorlis_meeting_id IS NULL OR "
    "vorlis_meeting_id = '' THEN ? ELSE vorlis_meeting_id END WHERE id = ? AND COALESCE(vorlis_sync, '') != ?";

// The pass keeps the due time and payload it read, so that its delete and
// reschedule touch the row only while nobody queued it again.
DbResult<std::vector<QueuedPush>> due_pushes(const database::Pool& pool, const std::string& now) {
  auto conn = TRY(pool.acquire());
  // Times are compared as text, which works because enqueue and reschedule write them in the same
  // whole-second UTC format as now. Both must keep that format.
  return conn->query_all<QueuedPush>(
      "SELECT id, client_meeting_id, kind, payload_json, attempts, next_attempt_at, created_at FROM "
      "vorlis_sync_queue WHERE next_attempt_at <= ? ORDER BY created_at ASC LIMIT ?",
      now, kPushesPerPass);
}

// Args bind to the placeholders in order. A count of 0, as for an opted-out meeting, is a success
// here.
template <class... Args>
DbResult<uint64_t> run(const database::Pool& pool, std::string_view sql, const Args&... args) {
  auto conn = TRY(pool.acquire());
  return conn->execute(sql, args...);
}

// A member as compact JSON, "" when missing.
std::string member_json(const json::Value& reply, std::string_view key) {
  const json::Value* value = reply.find(key);
  return value ? json::to_text(*value) : std::string();
}

class Pass {
 public:
  Pass(const framework::AppHandle& app, const stt_engine::RelayConfig& config, const database::Pool& pool,
       std::stop_token stop)
      : app_(app),
        config_(config),
        pool_(pool),
        stop_(std::move(stop)),
        tool_timeout_(sync_worker_settings(app).tool_timeout),
        now_(sync_now_unix_seconds()) {}

  // A stop is noticed between rows; rows not reached keep their attempts and due time, so a later
  // pass finds them still due.
  void run_all() {
    auto rows = due_pushes(pool_, time::format_utc_whole_seconds(now_));
    if (!rows) {
      log::warn(kSyncLogTarget, "vorlis-sync: could not read the push queue: {}", rows.error().text());
      return;
    }
    for (const QueuedPush& row : *rows) {
      if (stop_.stop_requested()) return;
      if (!push(row)) return;
    }
  }

 private:
  // False when the pass must end.
  bool push(const QueuedPush& row) {
    const std::string& meeting_id = row.client_meeting_id;
    auto meeting = read_sync_meeting(pool_, meeting_id);
    if (!meeting) {
      // Not gone, only unreadable for now: the push waits instead of
      // leaving the meeting "pending" for ever.
      log::warn(kSyncLogTarget, "vorlis-sync: could not read meeting {} for its {} push: {}", meeting_id, row.kind,
                meeting.error().text());
      reschedule(row);
      return true;
    }
    if (!*meeting || (*meeting)->vorlis_sync == "opted_out") {
      delete_sync_push(pool_, row);
      return true;
    }
    // Two levels of result: an error is retried, while an empty optional means nothing to send,
    // and the row is dropped with the meeting's state untouched.
    auto args = build_upload_args(pool_, **meeting, row.kind, row.payload_json);
    if (!args) {
      log::warn(kSyncLogTarget, "vorlis-sync: could not build {} push for {}: {}", row.kind, meeting_id, args.error());
      reschedule(row);
      return true;
    }
    if (!*args) {
      delete_sync_push(pool_, row);
      return true;
    }

    auto reply = call_vorlis_tool(config_, "upload_meeting_artifact", **args, {.timeout = tool_timeout_, .stop = stop_});
    if (reply) {
      // A refusal can arrive inside a successful call. Only a text "error" counts; a null one is
      // taken as accepted.
      const json::Value* refused = reply->find("error");
      if (refused && refused->is_string()) {
        log::warn(kSyncLogTarget, "vorlis-sync: Vorlis rejected the {} push for {} ({}) — dropping it", row.kind,
                  meeting_id, refused->as_string());
        drop_with_error(row);
      } else {
        accepted(row, *reply);
      }
      return true;
    }
    switch (reply.error().kind) {
      case VorlisToolError::Kind::Unauthorized:
        // The credential serves the whole batch, so the other rows would fail too. Ending the pass
        // spares them a counted attempt; only this row backs off.
        mark_device_unauthorized(config_, stt_engine::relay_settings(app_).device_token_prefix);
        log::warn(kSyncLogTarget,
                  "vorlis-sync: Vorlis rejected the device credential (401) — pushes wait until this device is "
                  "re-paired");
        reschedule(row);
        return false;
      case VorlisToolError::Kind::Forbidden:
        log::warn(kSyncLogTarget,
                  "vorlis-sync: Vorlis forbade the {} push for {} (403 — tool not in this device's allowlist) — "
                  "dropping it",
                  row.kind, meeting_id);
        drop_with_error(row);
        return true;
      case VorlisToolError::Kind::HttpStatus:
      case VorlisToolError::Kind::Other:
        break;
    }
    log::warn(kSyncLogTarget, "vorlis-sync: {} push for {} failed ({}); retrying with backoff", row.kind, meeting_id,
              reply.error().display());
    reschedule(row);
    return true;
  }

  // Counts from the start of the pass, not the end of the upload: a first failure in a pass begun
  // at 12:00:00 is due at 12:00:30 even if the call took 20 seconds.
  void reschedule(const QueuedPush& row) { reschedule_sync_push_at(pool_, row, now_); }

  void drop_with_error(const QueuedPush& row) {
    if (auto recorded = run(pool_, kSetStateSql, "error", row.client_meeting_id, "opted_out"); !recorded)
      log::warn(kSyncLogTarget, "vorlis-sync: failed to record sync state for {}: {}", row.client_meeting_id,
                recorded.error().text());
    delete_sync_push(pool_, row);
  }

  void accepted(const QueuedPush& row, const json::Value& reply) {
    const std::string& meeting_id = row.client_meeting_id;
    std::string cloud_id;
    if (const json::Value* meeting = reply.find("meeting")) {
      if (const json::Value* id = meeting->find("id"); id && id->is_string()) cloud_id = id->as_string();
    }
    // Without a cloud id in the reply only the state changes, so an id stored earlier survives.
    DbResult<uint64_t> recorded =
        cloud_id.empty()          ? run(pool_, kSetStateSql, "synced", meeting_id, "opted_out")
        : row.kind == "transcript" ? run(pool_, kSetStateAndIdSql, "synced", cloud_id, meeting_id, "opted_out")
                                   : run(pool_, kSetStateKeepIdSql, "synced", cloud_id, meeting_id, "opted_out");
    if (!recorded)
      log::warn(kSyncLogTarget, "vorlis-sync: failed to record sync state for {}: {}", meeting_id,
                recorded.error().text());
    // An accepted upload leaves the queue even if recording it failed; keeping the row would send
    // the same artifact again.
    delete_sync_push(pool_, row);
    if (log::enabled(log::Level::Info, kSyncLogTarget))
      log::info(kSyncLogTarget, "vorlis-sync: pushed {} for meeting {} (changed={}, event_verified={})", row.kind,
                meeting_id, member_json(reply, "changed"), member_json(reply, "event_verified"));
    (void)app_.emit_value(kSyncUpdatedEvent, json::Value(meeting_id));
  }

  const framework::AppHandle& app_;
  const stt_engine::RelayConfig& config_;
  const database::Pool& pool_;
  std::stop_token stop_;
  std::chrono::milliseconds tool_timeout_;
  int64_t now_;  // one time for the whole pass
};

}  // namespace

// The temporary Pass borrows the arguments by reference and ends with this statement, so they
// outlive it.
void drain_sync_queue(const framework::AppHandle& app, const stt_engine::RelayConfig& config,
                      const database::Pool& pool, std::stop_token stop) {
  Pass(app, config, pool, std::move(stop)).run_all();
}

}  // namespace quorvel::vorlis_sync
