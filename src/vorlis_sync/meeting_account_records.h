// The account view's listing of meetings with their sync state.
#pragma once

#include <optional>
#include <string>

#include "database/models.h"
#include "json/value.h"

namespace quorvel::vorlis_sync {

// A row of: SELECT id, title, created_at, vorlis_sync, vorlis_account_id,
// vorlis_account_name FROM meetings ORDER BY created_at DESC
struct MeetingSyncRow {
  std::string id;
  std::string title;
  database::DateTimeUtc created_at;
  std::optional<std::string> vorlis_sync;
  std::optional<std::string> vorlis_account_id;
  std::optional<std::string> vorlis_account_name;
};

// A row's object: created_at in whole seconds with "Z", empty account texts
// as null, the sync state as stored.
json::Value meeting_account_entry(MeetingSyncRow row);
// The command's reply around the rows' objects: {"count": N, "meetings": [...]}.
json::Value meetings_by_account_reply(json::Array entries);

}  // namespace quorvel::vorlis_sync
