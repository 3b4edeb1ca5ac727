// The account view's listing of meetings with their sync state.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// One object per row, in row order; created_at in whole seconds with "Z",
// empty account texts as null, the sync state as stored.
json::Array collect_meeting_account_entries(std::vector<MeetingSyncRow> rows);
// The command's reply: {"count": N, "meetings": [...]}.
json::Value meetings_by_account_to_value(std::vector<MeetingSyncRow> rows);

}  // namespace quorvel::vorlis_sync
