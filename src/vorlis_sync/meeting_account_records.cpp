#include "vorlis_sync/meeting_account_records.h"

#include <vector>

#include "base/time.h"

namespace quorvel::vorlis_sync {
namespace {

// RFC 3339 with whole seconds and "Z" (the fraction is dropped).
std::string whole_seconds_utc(const database::DateTimeUtc& t) {
  return time::format_utc_whole_seconds(t.unix_seconds());
}

json::Value nonempty_text_or_null(std::optional<std::string> text) {
  if (!text || text->empty()) return nullptr;
  return std::move(*text);
}

}  // namespace

json::Value meeting_account_entry(MeetingSyncRow row) {
  // Built from one reserved vector in key order: no regrowth, no sort moves,
  // and the row's texts are moved, not copied.
  std::vector<json::Object::Entry> members;
  members.reserve(6);
  members.emplace_back("created_at", whole_seconds_utc(row.created_at));
  members.emplace_back("id", std::move(row.id));
  members.emplace_back("title", std::move(row.title));
  members.emplace_back("vorlis_account_id", nonempty_text_or_null(std::move(row.vorlis_account_id)));
  members.emplace_back("vorlis_account_name", nonempty_text_or_null(std::move(row.vorlis_account_name)));
  members.emplace_back("vorlis_sync", row.vorlis_sync ? json::Value(std::move(*row.vorlis_sync)) : json::Value());
  return json::Object::from_entries(std::move(members));
}

json::Value meetings_by_account_reply(json::Array entries) {
  // Assigned, not braced: an initializer list would copy the whole array.
  json::Object reply;
  reply.insert_or_assign("count", entries.size());
  reply.insert_or_assign("meetings", std::move(entries));
  return reply;
}

}  // namespace quorvel::vorlis_sync
