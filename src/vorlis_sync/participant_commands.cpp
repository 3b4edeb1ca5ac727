/*
 * Saves and reads back a meeting's confirmed participants, and lists the meetings for the account
 * view. Saving cleans the list, stores it as JSON text in one column and answers with that same
 * list. The two list readers share one helper and differ only in the column they select and the
 * error prefix. The account listing turns each row into its entry while reading and hands the
 * finished array to the reply builder. Database errors come back as text starting with "database
 * error: ".
 */
#include "vorlis_sync/participant_commands.h"

#include <optional>
#include <set>
#include <utility>

#include "base/unicode.h"
#include "json/json.h"
#include "vorlis_sync/meeting_account_records.h"
#include "vorlis_sync/upload_args.h"

namespace quorvel::vorlis_sync {
namespace {

using database::DbResult;
using OptText = std::optional<std::string>;

// The account rows' objects, columns by position, each made as its row is
// read: the rows are not held first. Each value is checked by hand: TRY's
// value is a copy, which over a thousand rows cost as much as the write.
DbResult<json::Array> read_account_entries(const database::Pool& pool) {
  auto conn = TRY(pool.acquire());
  auto stmt = TRY(conn->prepare(
      "SELECT id, title, created_at, vorlis_sync, vorlis_account_id, vorlis_account_name FROM meetings "
      "ORDER BY created_at DESC"));
  json::Array entries;
  // A failed step returns at once, so a listing cut short by an error is not answered as a
  // complete one.
  while (TRY(stmt.step())) {
    const database::Row r = stmt.row();
    auto id = r.get_at<std::string>(0);
    auto title = r.get_at<std::string>(1);
    auto created_at = r.get_at<database::DateTimeUtc>(2);
    auto sync = r.get_at<OptText>(3);
    auto account_id = r.get_at<OptText>(4);
    auto account_name = r.get_at<OptText>(5);
    // A column that cannot be read fails the whole listing; the row is not skipped. These checks
    // must come before the moves below, which dereference the values.
    if (!id) return tl::make_unexpected(id.error());
    if (!title) return tl::make_unexpected(title.error());
    if (!created_at) return tl::make_unexpected(created_at.error());
    if (!sync) return tl::make_unexpected(sync.error());
    if (!account_id) return tl::make_unexpected(account_id.error());
    if (!account_name) return tl::make_unexpected(account_name.error());
    entries.emplace_back(meeting_account_entry(MeetingSyncRow{.id = std::move(*id),
                                                              .title = std::move(*title),
                                                              .created_at = *created_at,
                                                              .vorlis_sync = std::move(*sync),
                                                              .vorlis_account_id = std::move(*account_id),
                                                              .vorlis_account_name = std::move(*account_name)}));
  }
  return entries;
}

// A stored JSON column handed back as it is; [] for no row, NULL or blank.
// `sql` selects that one column by the meeting id.
Result<json::Value> read_stored_list(const database::Pool& pool, std::string_view meeting_id_arg,
                                     std::string_view sql, std::string_view invalid_text) {
  const std::string meeting_id(unicode::trim(meeting_id_arg));
  if (meeting_id.empty()) return Err("meeting_id cannot be empty");
  // The lambda gives TRY a function returning DbResult to leave from, so the error can be turned
  // into text below.
  DbResult<std::optional<OptText>> stored = [&]() -> DbResult<std::optional<OptText>> {
    auto conn = TRY(pool.acquire());
    return conn->query_optional<OptText>(sql, meeting_id);
  }();
  if (!stored) return Err("database error: " + stored.error().text());
  // Three levels: the query succeeded, a row exists, the column is not NULL. An unknown meeting
  // therefore reads as [], where saving answers "meeting not found".
  if (!*stored || !**stored || unicode::is_blank(***stored)) return json::Value(json::Array{});
  auto parsed = json::parse(***stored);
  if (!parsed) return Errf("{}{}", invalid_text, parsed.error());
  return std::move(*parsed);
}

}  // namespace

json::Array clean_participant_emails(const std::vector<json::Value>& participants) {
  json::Array kept;
  std::set<std::string, std::less<>> seen;
  for (const json::Value& element : participants) {
    std::string email = unicode::to_lower(trimmed_member(element, "email"));
    if (email.find('@') == std::string::npos) continue;  // also the empty address
    // The set takes a copy, so email is still whole for the move below.
    if (!seen.insert(email).second) continue;
    kept.emplace_back(json::Object{{"email", std::move(email)}, {"name", trimmed_member(element, "name")}});
  }
  return kept;
}

Result<json::Value> vorlis_sync_save_participant_emails(SyncStatePtr state, std::string meeting_id_arg,
                                                        std::vector<json::Value> participants) {
  const std::string meeting_id(unicode::trim(meeting_id_arg));
  if (meeting_id.empty()) return Err("meeting_id cannot be empty");
  json::Array kept = clean_participant_emails(participants);
  json::Value list(std::move(kept));
  // Written out before list is moved into the reply. An empty result is stored as "[]" and
  // replaces the earlier list.
  const std::string text = json::to_text(list);

  DbResult<uint64_t> changed = [&]() -> DbResult<uint64_t> {
    auto conn = TRY(state->db_manager.pool().acquire());
    return conn->execute("UPDATE meetings SET participant_emails = ? WHERE id = ?", text, meeting_id);
  }();
  if (!changed) return Err("database error: " + changed.error().text());
  // The update selects by id alone, so no changed row means no such meeting.
  if (*changed == 0) return Err("meeting not found");
  // Read first, because list is moved from in the next statement.
  const auto count = list.as_array().size();
  return json::Value(json::Object{{"count", count}, {"participants", std::move(list)}, {"saved", true}});
}

Result<json::Value> vorlis_sync_get_participant_emails(SyncStatePtr state, std::string meeting_id) {
  return read_stored_list(state->db_manager.pool(), meeting_id, "SELECT participant_emails FROM meetings WHERE id = ?",
                          "invalid stored participant emails: ");
}

Result<json::Value> vorlis_sync_get_meeting_attendees(SyncStatePtr state, std::string meeting_id) {
  return read_stored_list(state->db_manager.pool(), meeting_id, "SELECT vorlis_attendees FROM meetings WHERE id = ?",
                          "invalid stored attendees: ");
}

Result<json::Value> vorlis_sync_meetings_by_account(SyncStatePtr state) {
  auto entries = read_account_entries(state->db_manager.pool());
  if (!entries) return Err("database error: " + entries.error().text());
  return meetings_by_account_reply(std::move(*entries));
}

}  // namespace quorvel::vorlis_sync
