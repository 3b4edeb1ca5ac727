/*
 * Reads and changes meetings through SQL, borrowing a pooled connection for each call and giving
 * it back on return. TRY leaves the function on the first error, and a transaction not yet
 * committed is rolled back as its object ends. Single-statement updates share
 * update_in_transaction; the delete and update_meeting_name touch several tables and hold
 * transactions of their own. Functions that refuse a blank id do so before they take a connection.
 */
#include "database/repositories/meeting.h"

#include "base/log.h"
#include "base/unicode.h"

namespace quorvel::database {

namespace {

constexpr std::string_view kMeetingTarget = "app_lib::database::repositories::meeting";
constexpr std::string_view kSelectMeeting =
    "SELECT id, title, created_at, updated_at, folder_path FROM meetings WHERE id = ?";
constexpr std::string_view kListMeetings = "SELECT * FROM meetings ORDER BY created_at DESC";

// Runs one UPDATE in its own transaction; commits only when it changed a row.
template <class... Args>
DbResult<bool> update_in_transaction(const Pool& pool, std::string_view sql, const Args&... args) {
  // conn is declared before tx so that it is destroyed after it: the transaction ends while the
  // connection is still held, not after its return to the pool.
  auto conn = TRY(pool.acquire());
  auto tx = TRY(conn->begin());
  const uint64_t changed = TRY(conn->execute(sql, args...));
  if (changed == 0) {
    TRY(tx.rollback());
    return false;
  }
  TRY(tx.commit());
  return true;
}

}  // namespace

DbResult<void> check_meeting_id(std::string_view meeting_id) {
  if (unicode::is_blank(meeting_id)) return DbErr(DbError::invalid_data("meeting_id cannot be empty"));
  return {};
}

DbResult<bool> delete_meeting_records(const Pool& pool, std::string_view meeting_id) {
  TRY(check_meeting_id(meeting_id));
  auto conn = TRY(pool.acquire());
  auto tx = TRY(conn->begin());

  // A lambda, so that a TRY inside ends up in inner and one place logs the failure. The rows that
  // carry the meeting's id are deleted before the meeting itself; the other order would leave them
  // naming a missing meeting, which a foreign key can refuse.
  auto inner = [&]() -> DbResult<bool> {
    auto found = TRY(conn->query_optional<int64_t>("SELECT 1 FROM meetings WHERE id = ?", meeting_id));
    if (!found) {
      log::error(kMeetingTarget, "Meeting {} not found for deletion", meeting_id);
      return false;
    }
    TRY(conn->execute("DELETE FROM transcript_chunks WHERE meeting_id = ?", meeting_id));
    TRY(conn->execute("DELETE FROM summary_processes WHERE meeting_id = ?", meeting_id));
    TRY(conn->execute("DELETE FROM transcripts WHERE meeting_id = ?", meeting_id));
    return TRY(conn->execute("DELETE FROM meetings WHERE id = ?", meeting_id)) > 0;
  }();

  if (!inner) {  // rolled back as `tx` ends
    log::error(kMeetingTarget, "Failed to delete meeting {}: {}", meeting_id, inner.error().text());
    return DbErr(std::move(inner).error());
  }
  if (!*inner) {
    TRY(tx.rollback());
    return false;
  }
  TRY(tx.commit());
  log::info(kMeetingTarget, "Successfully deleted meeting {} and all associated data", meeting_id);
  return true;
}

DbResult<std::optional<MeetingRow>> get_meeting_metadata(const Pool& pool, std::string_view meeting_id) {
  TRY(check_meeting_id(meeting_id));
  auto conn = TRY(pool.acquire());
  return conn->query_optional<MeetingRow>(kSelectMeeting, meeting_id);
}

DbResult<api::MeetingDetails> get_meeting_with_transcripts(const Pool& pool, std::string_view meeting_id) {
  TRY(check_meeting_id(meeting_id));
  auto conn = TRY(pool.acquire());
  // One read transaction spans both queries, so the segments come from the same state of the
  // database as the meeting row, even if another connection commits in between.
  auto tx = TRY(conn->begin_read());
  auto meeting = TRY(conn->query_optional<MeetingRow>(kSelectMeeting, meeting_id));
  if (!meeting) {
    TRY(tx.rollback());
    return DbErr(DbError::row_not_found());
  }
  // The speed index would hand the rows over in start-time order; the
  // meeting reads in the order its segments were stored.
  auto rows = TRY(
      conn->query_all<TranscriptRow>("SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY rowid", meeting_id));
  TRY(tx.commit());
  return api::MeetingDetails{std::move(meeting->id), std::move(meeting->title), meeting->created_at.to_rfc3339(),
                             meeting->updated_at.to_rfc3339(), api::collect_api_transcripts(std::move(rows))};
}

DbResult<std::vector<MeetingRow>> list_meetings(const Pool& pool) {
  auto conn = TRY(pool.acquire());
  return conn->query_all<MeetingRow>(kListMeetings);
}

DbResult<size_t> each_meeting(const Pool& pool, const std::function<void(const MeetingRowView&)>& each) {
  // The connection stays taken while the callback runs. A callback that calls acquire() needs a
  // second one, and in a pool of one it waits for itself until the time-out.
  auto conn = TRY(pool.acquire());
  auto stmt = TRY(conn->prepare(kListMeetings));
  MeetingColumns columns;
  size_t count = 0;
  while (TRY(stmt.step())) {
    // An error in a later row does not take back the rows already handed over; the caller then
    // gets the error and no count.
    each(TRY(columns.read(stmt.row())));
    ++count;
  }
  return count;
}

DbResult<TranscriptPage> get_meeting_transcripts_page(const Pool& pool, std::string_view meeting_id,
                                                      int64_t limit, int64_t offset) {
  TRY(check_meeting_id(meeting_id));
  auto conn = TRY(pool.acquire());
  TranscriptPage page;
  // Counts all of the meeting's segments, not the page: with 120 stored, a limit of 50 and an
  // offset of 100, total_count is 120 and rows holds the last 20. COUNT gives one row even for an
  // unknown id, so the answer there is an empty page with a total of 0.
  page.total_count = static_cast<uint64_t>(
      TRY(conn->query_one<int64_t>("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?", meeting_id)));
  page.rows = TRY(conn->query_all<TranscriptRow>(
      "SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC, rowid ASC LIMIT ? OFFSET ?",
      meeting_id, limit, offset));
  return page;
}

DbResult<bool> update_meeting_title(const Pool& pool, std::string_view meeting_id, std::string_view title) {
  TRY(check_meeting_id(meeting_id));
  return update_in_transaction(pool, "UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?", title,
                               NaiveUtc(DateTimeUtc::now()), meeting_id);
}

DbResult<void> update_meeting_name(const Pool& pool, std::string_view meeting_id, std::string_view name) {
  auto conn = TRY(pool.acquire());
  auto tx = TRY(conn->begin());
  const uint64_t changed =
      TRY(conn->execute("UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?", name, DateTimeUtc::now(),
                        meeting_id));
  // No row changed means no such meeting. The chunks are then left alone, and the call still
  // commits and succeeds.
  if (changed > 0) {
    TRY(conn->execute("UPDATE transcript_chunks SET meeting_name = ? WHERE meeting_id = ?", name, meeting_id));
  }
  TRY(tx.commit());
  return {};
}

DbResult<std::optional<std::optional<std::string>>> load_meeting_speaker_names(const Pool& pool,
                                                                               std::string_view meeting_id) {
  TRY(check_meeting_id(meeting_id));
  auto conn = TRY(pool.acquire());
  return conn->query_optional<std::optional<std::string>>("SELECT speaker_names FROM meetings WHERE id = ?",
                                                          meeting_id);
}

DbResult<bool> store_meeting_speaker_names(const Pool& pool, std::string_view meeting_id,
                                           std::string_view names_json) {
  TRY(check_meeting_id(meeting_id));
  return update_in_transaction(pool, "UPDATE meetings SET speaker_names = ?, updated_at = ? WHERE id = ?",
                               names_json, NaiveUtc(DateTimeUtc::now()), meeting_id);
}

DbResult<bool> record_meeting_consent(const Pool& pool, std::string_view meeting_id, bool acknowledged) {
  TRY(check_meeting_id(meeting_id));
  const NaiveUtc now(DateTimeUtc::now());
  // Without an acknowledgement the time is bound as NULL, so withdrawing consent sets consent_ack
  // to 0 and erases an earlier time, while updated_at still moves on.
  const std::optional<std::string> acknowledged_at =
      acknowledged ? std::optional<std::string>(now.text) : std::nullopt;
  return update_in_transaction(
      pool, "UPDATE meetings SET consent_ack = ?, consent_ack_at = ?, updated_at = ? WHERE id = ?",
      acknowledged ? 1 : 0, acknowledged_at, now, meeting_id);
}

}  // namespace quorvel::database
