/*
 * Covers where a meeting's summary language and its summary end up: the language in metadata.json
 * in the meeting's folder, the summary in the summary_processes table, with a push queued for a
 * synced meeting. SetUp adds one meeting with a folder and three without a usable one, and that
 * difference decides whether a language reply says metadata or local_fallback. The tests send JSON
 * through call(), check the reply, and then look at the file, the tables or the captured log,
 * because a reply does not show what was stored.
 */
#include "summary/commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "json/json.h"
#include "shell/dispatch_harness.h"
#include "summary/repo_commands_fixture.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_bytes;
using shell::testing::err;
using shell::testing::ok;

// The reply for a meeting without a usable folder. The language is null even right after a save,
// since the command kept nothing.
constexpr const char* kFallback = R"({"language":null,"storage":"local_fallback"})";

// A migrated database with a few meetings, and the commands reached
// through the dispatcher.
class SummaryCommandsTest : public testing::RepoCommandsTest {
 protected:
  // The base set-up has to run first: dir_ and the database behind sql() are used right after it.
  void SetUp() override {
    RepoTest::SetUp();
    folder_ = dir_.path() / "Weekly sync_2026-12-15_10-00";
    fs::create_directories(folder_);
    add_meeting("m-folder", "'" + folder_.string() + "'");
    add_meeting("m-null", "NULL");
    add_meeting("m-empty", "''");
    add_meeting("m-blank", "' \t '");
  }
  // folder_sql and sync are pasted in as SQL expressions, so callers bring their own quotes: NULL
  // gives a null column and 'synced' in quotes gives text. The fixed times let later tests see
  // whether updated_at has moved.
  void add_meeting(const std::string& id, const std::string& folder_sql, const std::string& sync = "NULL") {
    sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path, vorlis_sync) VALUES ('" + id +
        "', 'Weekly', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00', " + folder_sql + ", " + sync + ")");
  }
  // language_json is pasted in as raw JSON, so a string has to arrive with its quotes.
  shell::testing::Reply save_language(const std::string& id, const std::string& language_json) {
    return call("api_save_meeting_summary_language",
                R"({"meetingId":")" + id + R"(","summaryLanguage":)" + language_json + "}");
  }
  shell::testing::Reply get_language(const std::string& id) {
    return call("api_get_meeting_summary_language", R"({"meetingId":")" + id + R"("})");
  }
  fs::path metadata() const { return folder_ / "metadata.json"; }

  fs::path folder_;
};

TEST_F(SummaryCommandsTest, LanguageOfAMeetingWithoutAFolderIsLeftToTheCaller) {
  // A null, an empty and a whitespace-only folder path must all behave the same; testing for null
  // alone would miss two of them.
  for (const std::string id : {"m-null", "m-empty", "m-blank"}) {
    EXPECT_EQ(save_language(id, R"("fr")"), ok(kFallback)) << id;
    EXPECT_EQ(get_language(id), ok(kFallback)) << id;
  }
  // The only folder on disk belongs to m-folder, and saves for other meetings must not touch it.
  EXPECT_FALSE(fs::exists(metadata()));
  EXPECT_EQ(get_language("nope"), err("Meeting not found: nope"));
  EXPECT_EQ(save_language("nope", R"("fr")"), err("Meeting not found: nope"));
  // A blank id is refused while loading and gets a different message from an id that is well
  // formed but unknown.
  EXPECT_EQ(get_language(" "), err("Failed to load meeting metadata: encountered unexpected or invalid data: meeting_id cannot be empty"));
}

TEST_F(SummaryCommandsTest, LanguageSavedReadAndRemovedInTheMeetingFolder) {
  log::ScopedCapture capture;
  // metadata.json does not exist yet; reading treats that as no language set, not as an error.
  EXPECT_EQ(get_language("m-folder"), ok(R"({"language":null,"storage":"metadata"})"));
  // The code is lowercased and its underscore becomes a hyphen, so ZH_tw is stored as zh-tw.
  EXPECT_EQ(save_language("m-folder", R"("ZH_tw")"), ok(R"({"language":"zh-tw","storage":"metadata"})"));
  EXPECT_EQ(read_bytes(metadata()), "{\n  \"summary_language\": \"zh-tw\"\n}");
  EXPECT_EQ(get_language("m-folder"), ok(R"({"language":"zh-tw","storage":"metadata"})"));
  // A blank string is an error and does not clear the language. Clearing is done by leaving
  // summaryLanguage out, as the call further down shows.
  EXPECT_EQ(save_language("m-folder", R"(" ")"), err("Unsupported summary language: empty"));
  EXPECT_EQ(save_language("m-folder", R"("xx")"), err("Unsupported summary language: xx"));
  // Both refused saves must leave the earlier language in place, byte for byte.
  EXPECT_EQ(read_bytes(metadata()), "{\n  \"summary_language\": \"zh-tw\"\n}");
  EXPECT_EQ(call("api_save_meeting_summary_language", R"({"meetingId":"m-folder"})"),
            ok(R"({"language":null,"storage":"metadata"})"));
  // Removing the language deletes its key instead of writing null, and the file itself stays.
  EXPECT_EQ(read_bytes(metadata()), "{}");
  // The log shows the language as it was sent, before normalising, which is why the case and
  // underscore are still there.
  EXPECT_TRUE(logged(capture,
      "api_save_meeting_summary_language called for meeting_id: m-folder, language: Some(\"ZH_tw\")"));
  EXPECT_TRUE(logged(capture, "api_save_meeting_summary_language called for meeting_id: m-folder, language: None"));
  EXPECT_TRUE(logged(capture, "api_get_meeting_summary_language called for meeting_id: m-folder"));
}

TEST_F(SummaryCommandsTest, LanguageErrorsAnswerTheOuterMessageOnly) {
  // Saving needs an object to put the key into, so an array is refused instead of overwritten.
  // Reading the same file just finds no language.
  std::ofstream(metadata()) << "[\"not an object\"]";
  EXPECT_EQ(save_language("m-folder", R"("fr")"),
            err("Failed to parse metadata.json: root value must be a JSON object"));
  EXPECT_EQ(get_language("m-folder"), ok(R"({"language":null,"storage":"metadata"})"));
  // Cut-off JSON fails for reading as well, and the reply leaves out the parser's details.
  std::ofstream(metadata()) << "{\"summary_language\": ";
  EXPECT_EQ(get_language("m-folder"), err("Failed to parse metadata.json"));
  // A value already in the file is checked again when read, so an unsupported one is reported,
  // trimmed, rather than returned.
  std::ofstream(metadata()) << "{\"summary_language\": \" klingon \"}";
  EXPECT_EQ(get_language("m-folder"), err("Unsupported summary language: klingon"));
  // With the folder gone, the save fails at its temporary file, whose name lies between
  // .metadata.json. and .tmp. Only those two ends are compared, as the part between them is not
  // fixed.
  fs::remove_all(folder_);
  const auto reply = save_language("m-folder", R"("fr")");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.body.starts_with("Failed to write " + (folder_ / ".metadata.json.").string()))
      << reply.body;
  EXPECT_TRUE(reply.body.ends_with(".tmp")) << reply.body;
}

TEST_F(SummaryCommandsTest, SavedSummaryIsStoredSortedAndCompact) {
  // Starts from a failed job with an error and an old result, so the checks below can tell
  // replaced columns from kept ones.
  sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, error) VALUES "
      "('m-folder', 'failed', '2026-01-01', '2026-01-01', '{\"english_cache\":{\"markdown\":\"E\"},\"markdown\":\"old\"}', "
      "'boom')");
  log::ScopedCapture capture;
  EXPECT_EQ(call("api_save_meeting_summary",
                 R"({"meetingId":"m-folder","summary":{"markdown":"# New","english_cache":null,"b":{"z":1,"a":[2.5,"x"]}},"authToken":"t"})"),
            ok(R"({"message":"Meeting summary saved successfully"})"));
  // The new summary replaces the old result as a whole: the earlier english_cache is not merged
  // back in where null was sent. Keys are sorted at each depth, while the array keeps its order.
  EXPECT_EQ(scalar<std::string>("SELECT result FROM summary_processes WHERE meeting_id = 'm-folder'"),
            R"({"b":{"a":[2.5,"x"],"z":1},"english_cache":null,"markdown":"# New"})");
  // Only the result and the times change.
  EXPECT_EQ(scalar<std::string>("SELECT status || '/' || error FROM summary_processes"), "failed/boom");
  EXPECT_EQ(scalar<int64_t>("SELECT updated_at <> '2026-01-01T00:00:00+00:00' FROM meetings WHERE id = 'm-folder'"),
            1);
  // The join finds a row only if the summary and its meeting carry exactly the same time, so one
  // timestamp has to serve both updates.
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM summary_processes p JOIN meetings m ON m.id = p.meeting_id "
                            "WHERE p.updated_at = m.updated_at"),
            1);
  EXPECT_TRUE(logged(capture, "api_save_meeting_summary (native) called for meeting_id: m-folder"));
  EXPECT_TRUE(logged(capture, "Summary saved successfully for meeting_id: m-folder"));

  // An explicit null is a valid summary and is stored as the JSON text null, not as an SQL NULL.
  // Leaving the field out is an error, as a later test shows.
  EXPECT_EQ(call("api_save_meeting_summary", R"({"meetingId":"m-folder","summary":null})"),
            ok(R"({"message":"Meeting summary saved successfully"})"));
  EXPECT_EQ(scalar<std::string>("SELECT result FROM summary_processes WHERE meeting_id = 'm-folder'"), "null");
}

TEST_F(SummaryCommandsTest, ASummaryForAMeetingWithoutAJobRowCreatesACompletedRow) {
  EXPECT_EQ(call("api_save_meeting_summary", R"({"meetingId":"m-null","summary":"plain text"})"),
            ok(R"({"message":"Meeting summary saved successfully"})"));
  // A summary that is a bare string keeps its JSON quotes in the column, so the stored text can
  // still be parsed.
  EXPECT_EQ(scalar<std::string>("SELECT status || '|' || result FROM summary_processes WHERE meeting_id = 'm-null'"),
            "completed|\"plain text\"");
}

TEST_F(SummaryCommandsTest, AnUnknownMeetingStoresNothingAndQueuesNoPush) {
  log::ScopedCapture capture;
  EXPECT_EQ(call("api_save_meeting_summary", R"({"meetingId":"nope","summary":{"markdown":"x"}})"),
            err("Meeting not found or can't convert the json"));
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM summary_processes"), 0);
  // The queue must stay empty too, or a push would be pending for a meeting that does not exist.
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM vorlis_sync_queue"), 0);
  EXPECT_TRUE(logged(capture, "Meeting not found or invalid JSON for meeting_id: nope"));
  EXPECT_EQ(call("api_save_meeting_summary", R"({"meetingId":"nope"})").ok, false);
}

TEST_F(SummaryCommandsTest, ThePushIsQueuedOnlyForASyncedMeetingBeforeTheReply) {
  add_meeting("m-synced", "NULL", "'synced'");
  add_meeting("m-opted-out", "NULL", "'opted_out'");
  // The three ids cover a synced meeting, one that opted out and one with no sync state.
  for (const std::string id : {"m-synced", "m-opted-out", "m-null"}) {
    EXPECT_EQ(call("api_save_meeting_summary", R"({"meetingId":")" + id + R"(","summary":{}})"),
              ok(R"({"message":"Meeting summary saved successfully"})"));
  }
  // group_concat joins the rows of the whole queue, so an entry for either of the other two
  // meetings would show up in this string. The payload is an empty object: the summary itself is
  // not copied into the queue.
  EXPECT_EQ(scalar<std::string>("SELECT group_concat(client_meeting_id || ':' || kind || ':' || payload_json) "
                                "FROM vorlis_sync_queue"),
            "m-synced:summary:{}");
}

TEST_F(SummaryCommandsTest, ADatabaseErrorIsAnsweredWithItsText) {
  // Dropping the table makes the save fail inside the database, although the meeting itself
  // exists.
  sql("DROP TABLE summary_processes");
  const auto reply = call("api_save_meeting_summary", R"({"meetingId":"m-folder","summary":{}})");
  EXPECT_FALSE(reply.ok);
  EXPECT_NE(reply.body.find("summary_processes"), std::string::npos) << reply.body;
  // The meeting's time must not move when its summary could not be stored, so a failed save leaves
  // no half-made change.
  EXPECT_EQ(scalar<std::string>("SELECT updated_at FROM meetings WHERE id = 'm-folder'"),
            "2026-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace quorvel::summary
