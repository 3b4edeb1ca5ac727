/*
 * Queues meetings for upload to Vorlis, switches a meeting's opt-out, and deletes a meeting's
 * artifacts from the service. The queueing paths share the vorlis_sync column of the meeting row
 * and the push queue. They work in one order: mark the row "pending", queue the transcript, queue
 * the summary if there is one, then wake the worker. An opt-out marks the row and then clears the
 * queue. Remote deletion bypasses both, calling the service directly with the stored pairing and
 * leaving the meeting row alone.
 */
#include "vorlis_sync/commands.h"

#include <utility>

#include "base/log.h"
#include "base/unicode.h"
#include "json/json.h"
#include "stt_engine/relay_config.h"
#include "vorlis_sync/queue.h"
#include "vorlis_sync/tool_call.h"
#include "vorlis_sync/upload_args.h"
#include "vorlis_sync/wake.h"
#include "vorlis_sync/worker.h"

namespace quorvel::vorlis_sync {
namespace {

using database::DbResult;
using OptText = std::optional<std::string>;

// Serves both as the stored column value and as the reason in the reply, so a changed text would
// stop matching rows already opted out.
constexpr std::string_view kOptedOut = "opted_out";
constexpr std::string_view kUnauthorizedText =
    "Vorlis rejected this device's credential (it may have been revoked) \u2014 disconnect and pair again with a "
    "new code.";

// Trimmed; a blank text counts as absent.
OptText cleaned(const OptText& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = unicode::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A string member as sent; "" when missing or not a string.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? value->as_string() : std::string();
}

json::Value text_or_null(const OptText& text) { return text ? json::Value(*text) : json::Value(); }

std::string db_error(const database::DbError& error) { return "database error: " + error.text(); }

// The stored state: none for no row, then the column (NULL as none).
DbResult<std::optional<OptText>> read_state(const database::Pool& pool, std::string_view meeting_id) {
  auto conn = TRY(pool.acquire());
  return conn->query_optional<OptText>("SELECT vorlis_sync FROM meetings WHERE id = ?", meeting_id);
}

// A normal reply, not an error: the caller learns that nothing was queued and why.
json::Value opted_out_reply() { return json::Object{{"queued", false}, {"reason", kOptedOut}}; }

// The summary push beside a transcript push; a failure only costs a warning,
// as the summary job queues it again on its next save.
void enqueue_summary_alongside(const database::Pool& pool, const std::string& meeting_id) {
  // Without a summary result there is nothing to push, and the transcript goes alone.
  if (!summary_result_for_meeting(pool, meeting_id)) return;
  auto queued = enqueue_sync_push(pool, meeting_id, "summary", "{}");
  if (!queued) {
    log::warn(kSyncLogTarget, "vorlis-sync: summary enqueue alongside transcript failed for {}: {}", meeting_id,
              queued.error().text());
  }
}

}  // namespace

// Null and a list with nothing usable both give none, which leaves the stored attendees as they
// are; any other non-array is an error. For example [{"name":"X","self":true},{"self":true},7]
// keeps only the first element.
Result<std::optional<json::Array>> clean_attendees(const json::Value& attendees) {
  if (attendees.is_null()) return std::optional<json::Array>{};
  if (!attendees.is_array()) return Err("attendees must be an array");
  json::Array kept;
  for (const json::Value& element : attendees.as_array()) {
    // An unusable element is dropped without failing the rest of the list.
    if (!element.is_object()) continue;
    std::string email = trimmed_member(element, "email");
    std::string name = trimmed_member(element, "name");
    if (email.empty() && name.empty()) continue;
    json::Object attendee;
    if (!email.empty()) attendee.insert_or_assign("email", std::move(email));
    if (!name.empty()) attendee.insert_or_assign("name", std::move(name));
    // Copied only when it is a real boolean; otherwise the key is left out. Members other than
    // these three are not carried over.
    if (const json::Value* self = element.find("self"); self && self->is_bool())
      attendee.insert_or_assign("self", self->as_bool());
    kept.emplace_back(std::move(attendee));
  }
  if (kept.empty()) return std::optional<json::Array>{};
  return std::optional<json::Array>(std::move(kept));
}

// Reads the state first for an early refusal, then lets the update's own condition decide, since
// the state can change between the two. Arguments are cleaned before the row is touched, so a
// malformed attendee list changes nothing.
Result<json::Value> enqueue_meeting_sync(const database::Pool& pool, const EnqueueMeetingArgs& args,
                                         const std::function<void()>& after_state_check) {
  const std::string meeting_id(unicode::trim(args.meeting_id));
  if (meeting_id.empty()) return Err("meeting_id cannot be empty");

  auto state = read_state(pool, meeting_id);
  if (!state) return Err(db_error(state.error()));
  // The outer optional is empty when there is no row. A row whose column is NULL passes on, as an
  // empty inner value is not equal to the opt-out text.
  if (!*state) return Errf("meeting not found: {}", meeting_id);
  // Refused before the other arguments are looked at.
  if (**state == kOptedOut) return opted_out_reply();

  // A blank or absent value is bound as NULL, and COALESCE in the update then keeps the stored
  // one. A call can thus replace a link but not clear it.
  const OptText event_id = cleaned(args.event_id);
  std::optional<json::Array> attendees;
  if (args.attendees) attendees = TRY(clean_attendees(*args.attendees));
  // Moved into its text: only the text is used below.
  const OptText attendees_text =
      attendees ? OptText(json::to_text(json::Value(std::move(*attendees)))) : std::nullopt;
  const OptText account_id = cleaned(args.account_id);
  const OptText account_name = cleaned(args.account_name);
  const OptText person_id = cleaned(args.person_id);
  const OptText person_name = cleaned(args.person_name);
  // Runs in the gap between check and update, so a caller can make a change land exactly there.
  if (after_state_check) after_state_check();

  // The update skips a meeting opted out since the check above, so an
  // opt-out landing in between is never overwritten with "pending".
  DbResult<uint64_t> changed = [&]() -> DbResult<uint64_t> {
    // The lambda gives TRY a function to return the database error from, and ends the connection's
    // scope before read_state acquires another.
    auto conn = TRY(pool.acquire());
    // COALESCE in the WHERE clause is needed because NULL != 'opted_out' is NULL in SQL, not true:
    // a meeting without a state would be skipped. The values below are bound by position and must
    // follow the order of the question marks.
    return conn->execute(
        "UPDATE meetings SET vorlis_sync = ?, vorlis_event_id = COALESCE(?, vorlis_event_id), "
        "vorlis_attendees = COALESCE(?, vorlis_attendees), vorlis_account_id = COALESCE(?, vorlis_account_id), "
        "vorlis_account_name = COALESCE(?, vorlis_account_name), vorlis_person_id = COALESCE(?, vorlis_person_id), "
        "vorlis_person_name = COALESCE(?, vorlis_person_name) "
        "WHERE id = ? AND COALESCE(vorlis_sync, '') != ?",
        "pending", event_id, attendees_text, account_id, account_name, person_id, person_name, meeting_id,
        kOptedOut);
  }();
  if (!changed) return Err(db_error(changed.error()));
  // No row changed means either that the meeting was opted out or that its row has gone since the
  // first read; a second read tells which.
  if (*changed == 0) {
    auto now = read_state(pool, meeting_id);
    if (!now) return Err(db_error(now.error()));
    if (!*now) return Errf("meeting not found: {}", meeting_id);
    return opted_out_reply();
  }

  // The snapshot {"account_id","attendees","event_id"}, written with the
  // attendees' stored text instead of writing the list a second time.
  const std::string snapshot = "{\"account_id\":" + json::to_text(text_or_null(account_id)) +
                               ",\"attendees\":" + attendees_text.value_or("null") +
                               ",\"event_id\":" + json::to_text(text_or_null(event_id)) + "}";
  // The row is already "pending" if this fails. That state does not block a repeated call, which
  // can queue the push again.
  auto queued = enqueue_sync_push(pool, meeting_id, "transcript", snapshot);
  if (!queued) return Errf("failed to enqueue push: {}", queued.error().text());
  enqueue_summary_alongside(pool, meeting_id);
  // Comes last, so that a worker woken by it can find both pushes in the queue.
  wake_sync_worker();
  return json::Value(json::Object{{"queued", true}});
}

Result<json::Value> vorlis_sync_enqueue_meeting(SyncStatePtr state, std::string meeting_id, OptText event_id,
                                                std::optional<json::Value> attendees, OptText account_id,
                                                OptText account_name, OptText person_id, OptText person_name) {
  return enqueue_meeting_sync(state->db_manager.pool(),
                              EnqueueMeetingArgs{.meeting_id = std::move(meeting_id),
                                                 .event_id = std::move(event_id),
                                                 .attendees = std::move(attendees),
                                                 .account_id = std::move(account_id),
                                                 .account_name = std::move(account_name),
                                                 .person_id = std::move(person_id),
                                                 .person_name = std::move(person_name)});
}

Result<json::Value> vorlis_sync_get_meeting(SyncStatePtr state, std::string meeting_id) {
  return vorlis_sync_state_of_meeting(state->db_manager.pool(), meeting_id);
}

// Writes the state without looking at the old one, so turning the opt-out off here works where
// enqueue_meeting_sync would refuse the meeting.
Result<json::Value> vorlis_sync_set_opt_out(SyncStatePtr state, std::string meeting_id_arg, bool opted_out) {
  const database::Pool& pool = state->db_manager.pool();
  const std::string meeting_id(unicode::trim(meeting_id_arg));
  if (meeting_id.empty()) return Err("meeting_id cannot be empty");

  DbResult<uint64_t> changed = [&]() -> DbResult<uint64_t> {
    auto conn = TRY(pool.acquire());
    return conn->execute("UPDATE meetings SET vorlis_sync = ? WHERE id = ?",
                         opted_out ? kOptedOut : std::string_view("pending"), meeting_id);
  }();
  if (!changed) return Err(db_error(changed.error()));
  // The update is bound only by the id, so zero changed rows is taken as no such meeting.
  if (*changed == 0) return Err("meeting not found");

  // The row is marked before the queue is cleared, so an enqueue_meeting_sync whose update runs
  // after the mark is refused and adds nothing.
  if (opted_out) {
    // A push a running drain pass already took may still go out.
    clear_sync_pushes_for_meeting(pool, meeting_id);
  } else {
    // Empty payloads: the upload takes the links from the meeting row.
    auto queued = enqueue_sync_push(pool, meeting_id, "transcript", "{}");
    if (!queued) return Errf("failed to enqueue push: {}", queued.error().text());
    enqueue_summary_alongside(pool, meeting_id);
    wake_sync_worker();
  }
  // Read back from the database, so the reply has the same form as that of
  // vorlis_sync_get_meeting.
  return vorlis_sync_state_of_meeting(pool, meeting_id);
}

// Works in two stages. Deleting the named artifact must succeed or the call fails; the sweep for
// siblings runs only with a local meeting id, and its failures cost no more than a warning, since
// the main deletion is already done.
Result<json::Value> vorlis_sync_delete_remote(framework::AppHandle app, std::string vorlis_meeting_id_arg,
                                              OptText client_meeting_id_arg) {
  const std::string vorlis_meeting_id(unicode::trim(vorlis_meeting_id_arg));
  if (vorlis_meeting_id.empty()) return Err("vorlis_meeting_id cannot be empty");

  auto loaded = stt_engine::load_relay_config(app);
  // An error means the credential store could not be read; an empty value means it was read and
  // holds no pairing.
  if (!loaded) return Errf("credential storage unavailable: {}", loaded.error());
  if (!*loaded) return Err("not paired with Vorlis");
  const stt_engine::RelayConfig& config = **loaded;
  const std::string token_prefix = stt_engine::relay_settings(app).device_token_prefix;
  const ToolCallOptions options{.timeout = sync_worker_settings(app).tool_timeout};

  auto deleted = call_vorlis_tool(config, "delete_meeting", json::Object{{"note_id", vorlis_meeting_id}}, options);
  if (!deleted) {
    // A rejected credential is also recorded against the device before the call returns; other
    // failures leave the pairing state alone.
    if (deleted.error().kind == VorlisToolError::Kind::Unauthorized) {
      mark_device_unauthorized(config, token_prefix);
      return Err(std::string(kUnauthorizedText));
    }
    return Errf("could not remove the meeting from Vorlis: {}", deleted.error().display());
  }
  json::Value result = std::move(*deleted);

  const OptText client_meeting_id = cleaned(client_meeting_id_arg);
  // Without a local id the service's reply goes back unchanged, with no "siblings_deleted" key.
  if (!client_meeting_id) return result;

  // The other artifacts the service filed under the same local meeting.
  int64_t siblings_deleted = 0;
  // Asked once with a limit of 1000, so the sweep covers the entries of that single reply.
  auto listed = call_vorlis_tool(config, "list_meetings", json::Object{{"limit", 1000}}, options);
  if (!listed) {
    log::warn(kSyncLogTarget, "vorlis-sync: sibling sweep skipped (list_meetings failed: {})",
              listed.error().display());
  } else if (const json::Value* meetings = listed->find("meetings"); meetings && meetings->is_array()) {
    for (const json::Value& entry : meetings->as_array()) {
      // An entry without this member yields "", which cannot match because cleaned never returns a
      // blank id.
      if (text_member(entry, "client_meeting_id") != *client_meeting_id) continue;
      const std::string id = text_member(entry, "id");
      // The listing may still name the artifact deleted above; it is passed over so that it is
      // neither deleted twice nor counted.
      if (id.empty() || id == vorlis_meeting_id) continue;
      auto sibling = call_vorlis_tool(config, "delete_meeting", json::Object{{"note_id", id}}, options);
      if (!sibling) {
        if (sibling.error().kind == VorlisToolError::Kind::Unauthorized) mark_device_unauthorized(config, token_prefix);
        log::warn(kSyncLogTarget, "vorlis-sync: sibling artifact delete failed ({}): {}", id,
                  sibling.error().display());
        continue;
      }
      // Counts only a reply whose "deleted" is true. If two siblings answer true and false, the
      // total is 1.
      if (const json::Value* confirmed = sibling->find("deleted"); confirmed && *confirmed == json::Value(true))
        ++siblings_deleted;
    }
  }
  // A failed listing also reports 0 here, with only the log telling it from a sweep that found
  // none. A reply that is not an object has no place for the count and is returned as it came.
  if (result.is_object()) result.as_object().insert_or_assign("siblings_deleted", siblings_deleted);
  return result;
}

}  // namespace quorvel::vorlis_sync
