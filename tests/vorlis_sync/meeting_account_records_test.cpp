/*
 * Checks the JSON reply that lists meetings by account and the texts shown for failed tool calls,
 * both without a database or server. Each row is turned into an entry, and the entries are then
 * wrapped into a reply with their count. The error texts matter beyond this test because the sync
 * log repeats them.
 */
#include "vorlis_sync/meeting_account_records.h"

#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "vorlis_sync/vorlis_tool_error.h"

namespace quorvel::vorlis_sync {
namespace {

database::DateTimeUtc utc(const char* text) { return database::DateTimeUtc::parse(text).value(); }

// Times are converted to UTC and cut to whole seconds, not rounded: 01:59:59.999 at +02:00 becomes
// 23:59:59 of the day before, still in 1999. Blank account ids and names turn into null, but an
// empty sync state stays "" and only a missing one is null.
TEST(MeetingAccountRecordsTest, EntriesAndReply) {
  std::vector<MeetingSyncRow> rows = {
      {"meeting-2", "Later", utc("2026-03-05T14:07:09.250+00:00"), "", "", std::nullopt},
      {"meeting-1", "Earlier", utc("2000-01-01T01:59:59.999+02:00"), "synced", "acct-1", "Work"},
      {"meeting-0", "Never", utc("0001-01-01T00:00:00Z"), std::nullopt, std::nullopt, ""},
  };
  json::Array entries;
  for (auto& row : rows) entries.emplace_back(meeting_account_entry(std::move(row)));
  EXPECT_EQ(json::to_text(meetings_by_account_reply(std::move(entries))),
            R"({"count":3,"meetings":[)"
            R"({"created_at":"2026-03-05T14:07:09Z","id":"meeting-2","title":"Later",)"
            R"("vorlis_account_id":null,"vorlis_account_name":null,"vorlis_sync":""},)"
            R"({"created_at":"1999-12-31T23:59:59Z","id":"meeting-1","title":"Earlier",)"
            R"("vorlis_account_id":"acct-1","vorlis_account_name":"Work","vorlis_sync":"synced"},)"
            R"({"created_at":"0001-01-01T00:00:00Z","id":"meeting-0","title":"Never",)"
            R"("vorlis_account_id":null,"vorlis_account_name":null,"vorlis_sync":null}]})");
  EXPECT_EQ(json::to_text(meetings_by_account_reply({})), R"({"count":0,"meetings":[]})");
}

// A 401 and a 403 have wording of their own, while other statuses show their number up to the
// 16-bit maximum. A free text is passed through unchanged, even when empty.
TEST(VorlisToolErrorTest, DisplayTexts) {
  EXPECT_EQ(VorlisToolError::unauthorized().display(), "device credential rejected (401)");
  EXPECT_EQ(VorlisToolError::forbidden().display(), "tool not allowed for this device (403)");
  EXPECT_EQ(VorlisToolError::http_status(500).display(), "Vorlis answered HTTP 500");
  EXPECT_EQ(VorlisToolError::http_status(65535).display(), "Vorlis answered HTTP 65535");
  EXPECT_EQ(VorlisToolError::other("error decoding response body").display(), "error decoding response body");
  EXPECT_EQ(VorlisToolError::other("").display(), "");
}

}  // namespace
}  // namespace quorvel::vorlis_sync
