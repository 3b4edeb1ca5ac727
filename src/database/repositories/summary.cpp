/*
 * Takes a meeting's summary_processes row through its job states, each change of state being one
 * SQL statement. create_or_reset_process makes the row pending and copies its result aside; a
 * mark_summary_ function then ends the run, dropping that copy on completion and restoring it
 * otherwise. The row is the only state they share, and the reset has to come first, since the mark
 * functions update a row but never insert one. Edited summaries go through update_meeting_summary,
 * which writes two tables and so needs a transaction.
 */
#include "database/repositories/summary.h"

#include "base/log.h"
#include "json/writer.h"

namespace quorvel::database {

namespace {
constexpr std::string_view kSummaryTarget = "app_lib::database::repositories::summary";
}  // namespace

// An empty optional means the meeting has no job row, which is not an error.
DbResult<std::optional<SummaryProcessRow>> get_summary_data(const Pool& pool, std::string_view meeting_id) {
  auto conn = TRY(pool.acquire());
  return conn->query_optional<SummaryProcessRow>("SELECT * FROM summary_processes WHERE meeting_id = ?",
                                                 meeting_id);
}

DbResult<void> create_or_reset_process(const Pool& pool, std::string_view meeting_id) {
  auto conn = TRY(pool.acquire());
  return create_or_reset_process(*conn, meeting_id);
}

// Neither begins nor commits, so the reset takes effect or is undone together with the caller's
// other writes.
DbResult<void> create_or_reset_process(Connection& conn, std::string_view meeting_id) {
  log::info(kSummaryTarget, "Creating or resetting summary process for meeting_id: {}", meeting_id);
  const DateTimeUtc now = DateTimeUtc::now();
  // SQLite evaluates the right-hand sides against the row as it was before the update, so
  // result_backup takes the old result whatever the order of the assignments. With result 'A' the
  // row ends with 'A' in both columns, and the old text stays readable during the run. A second
  // reset before the run ends copies 'A' again. created_at keeps its first value on conflict.
  TRY(conn.execute(
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, result, error) "
      "VALUES (?, 'PENDING', ?, ?, ?, NULL, NULL) ON CONFLICT(meeting_id) DO UPDATE SET status = 'PENDING', "
      "updated_at = excluded.updated_at, start_time = excluded.start_time, result_backup = result, "
      "result_backup_timestamp = excluded.updated_at, result = result, error = NULL",
      meeting_id, now, now, now));
  log::info(kSummaryTarget, "Backed up existing summary before regeneration for meeting_id: {}", meeting_id);
  return {};
}

DbResult<void> mark_summary_completed(const Pool& pool, std::string_view meeting_id, std::string_view result,
                                      int64_t chunk_count, double processing_time) {
  const DateTimeUtc now = DateTimeUtc::now();
  auto conn = TRY(pool.acquire());
  // The new result and the removal of the backup share one statement; a backup left behind would
  // replace this result at a later failure.
  TRY(conn->execute(
      "UPDATE summary_processes SET status = 'completed', result = ?, updated_at = ?, end_time = ?, "
      "chunk_count = ?, processing_time = ?, error = NULL, result_backup = NULL, result_backup_timestamp = NULL "
      "WHERE meeting_id = ?",
      result, now, now, chunk_count, processing_time, meeting_id));
  log::info(kSummaryTarget, "Summary completed and backup cleared for meeting_id: {}", meeting_id);
  return {};
}

DbResult<void> mark_summary_failed(const Pool& pool, std::string_view meeting_id, std::string_view error) {
  const DateTimeUtc now = DateTimeUtc::now();
  auto conn = TRY(pool.acquire());
  // COALESCE covers a first run, where the backup is NULL: the result then stays as it is.
  TRY(conn->execute(
      "UPDATE summary_processes SET status = 'failed', error = ?, updated_at = ?, end_time = ?, "
      "result = COALESCE(result_backup, result), result_backup = NULL, result_backup_timestamp = NULL "
      "WHERE meeting_id = ?",
      error, now, now, meeting_id));
  log::info(kSummaryTarget, "Summary generation failed and backup restored for meeting_id: {}", meeting_id);
  return {};
}

DbResult<void> mark_summary_cancelled(const Pool& pool, std::string_view meeting_id) {
  const DateTimeUtc now = DateTimeUtc::now();
  auto conn = TRY(pool.acquire());
  TRY(conn->execute(
      "UPDATE summary_processes SET status = 'cancelled', updated_at = ?, end_time = ?, "
      "error = 'Generation was cancelled by user', result = COALESCE(result_backup, result), "
      "result_backup = NULL, result_backup_timestamp = NULL WHERE meeting_id = ?",
      now, now, meeting_id));
  log::info(kSummaryTarget, "Marked summary process as cancelled and restored backup for meeting_id: {}", meeting_id);
  return {};
}

DbResult<bool> update_meeting_summary(const Pool& pool, std::string_view meeting_id, const json::Value& summary) {
  auto conn = TRY(pool.acquire());
  auto tx = TRY(conn->begin());
  // Tests whether a row came back, not the selected value.
  if (!TRY(conn->query_optional<int64_t>("SELECT 1 FROM meetings WHERE id = ?", meeting_id))) {
    log::info(kSummaryTarget, "Attempted to save summary for a non-existent meeting_id: {}", meeting_id);
    TRY(tx.rollback());
    return false;
  }
  // A JSON value always has a text form, so the conversion cannot fail here.
  const std::string text = json::to_text(summary);
  const DateTimeUtc now = DateTimeUtc::now();
  const uint64_t updated = TRY(conn->execute(
      "UPDATE summary_processes SET result = ?, updated_at = ? WHERE meeting_id = ?", text, now, meeting_id));
  // Zero updated rows means there is no job row, as the meeting itself was found above.
  if (updated == 0) {
    // An edit of a meeting that never had a summary job: keep the text.
    TRY(conn->execute(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
        "VALUES (?, 'completed', ?, ?, ?)",
        meeting_id, now, now, text));
  }
  // Inside the same transaction, so the meeting's time never changes without the summary text.
  TRY(conn->execute("UPDATE meetings SET updated_at = ? WHERE id = ?", now, meeting_id));
  TRY(tx.commit());
  log::info(kSummaryTarget, "Successfully updated summary and timestamp for meeting_id: {}", meeting_id);
  return true;
}

}  // namespace quorvel::database
