// The argument object of the cloud tool "upload_meeting_artifact", rebuilt
// from the live meeting rows at every upload so that later edits (title,
// segments, speaker names, links) always reach the service.
//
//   auto meeting = TRY(read_sync_meeting(pool, push.client_meeting_id));
//   auto args = build_upload_args(pool, **meeting, push.kind, push.payload_json);
//   if (!args) ...;          // error text: retry with back-off
//   else if (!*args) ...;    // nothing to upload: drop the push
//   else call_vorlis_tool(config, "upload_meeting_artifact", **args);
//
// The queue row's snapshot counts only where the meeting's column has no
// value. Reads only; the object carries no secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "database/models.h"
#include "database/pool.h"
#include "json/value.h"

namespace quorvel::vorlis_sync {

// A string member, trimmed; "" when missing or not a string.
std::string trimmed_member(const json::Value& object, std::string_view key);

// The meeting's columns one push needs.
struct SyncMeetingRow {
  std::string id;
  std::string title;
  database::DateTimeUtc created_at;
  std::optional<std::string> vorlis_sync;
  std::optional<std::string> vorlis_event_id;
  std::optional<std::string> vorlis_attendees;
  std::optional<std::string> vorlis_account_id;
  std::optional<std::string> vorlis_person_id;
  std::optional<std::string> speaker_names;
  std::optional<std::string> inferred_context;
  std::optional<std::string> participant_emails;

  static database::DbResult<SyncMeetingRow> from_row(const database::Row& row);
};

// None when no meeting has the id; a database error also when a column does
// not decode (a created_at that is no timestamp).
database::DbResult<std::optional<SyncMeetingRow>> read_sync_meeting(const database::Pool& pool,
                                                                    std::string_view meeting_id);

// The object, none when there is nothing to upload (no segments, no summary
// text), or an error text: "unsupported artifact kind '{}'", "transcript read
// failed: {}", "summary read failed: {}", "meeting times are out of range".
Result<std::optional<json::Value>> build_upload_args(const database::Pool& pool, const SyncMeetingRow& meeting,
                                                     std::string_view kind, std::string_view payload_json);

}  // namespace quorvel::vorlis_sync
