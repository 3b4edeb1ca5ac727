#include "vorlis_sync/meeting_account_records.h"

#include "base/time.h"

namespace quorvel::vorlis_sync {
namespace {

// RFC 3339 with whole seconds and "Z" (the fraction is dropped).
std::string whole_seconds_utc(const database::DateTimeUtc& t) {
  return time::format_utc_whole_seconds(t.unix_seconds());
}

json::Value text_or_null(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return *text;
}

}  // namespace

json::Array collect_meeting_account_entries(const std::vector<MeetingSyncRow>& rows) {
  json::Array entries;
  entries.reserve(rows.size());
  for (const auto& row : rows) {
    // Filled member by member: a braced list would copy every value once more.
    json::Object entry;
    entry.insert_or_assign("id", row.id);
    entry.insert_or_assign("title", row.title);
    entry.insert_or_assign("created_at", whole_seconds_utc(row.created_at));
    entry.insert_or_assign("vorlis_sync", row.vorlis_sync ? json::Value(*row.vorlis_sync) : json::Value());
    entry.insert_or_assign("vorlis_account_id", text_or_null(row.vorlis_account_id));
    entry.insert_or_assign("vorlis_account_name", text_or_null(row.vorlis_account_name));
    entries.emplace_back(std::move(entry));
  }
  return entries;
}

json::Value meetings_by_account_to_value(const std::vector<MeetingSyncRow>& rows) {
  json::Array entries = collect_meeting_account_entries(rows);
  auto count = entries.size();
  return json::Object{{"count", count}, {"meetings", std::move(entries)}};
}

}  // namespace quorvel::vorlis_sync
