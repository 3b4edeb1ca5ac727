// The meeting data commands through the real dispatcher, on a database file
// made and migrated by the real first-launch command.
#include "api/api.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/log.h"
#include "database/manager.h"
#include "database/repositories/meeting.h"
#include "database/repositories/transcript.h"
#include "json/json.h"
#include "shell/dispatch_harness.h"
#include "support/log_expect.h"
#include "support/sql.h"

namespace quorvel::api {
namespace {

using shell::testing::err;
using shell::testing::ok;
using shell::testing::Reply;

// The common tail of the refusals for a meeting id that is empty or only whitespace. Each command
// puts its own prefix in front, so the tests join the two and would catch a change in either half.
constexpr const char* kBlankRefusal = "encountered unexpected or invalid data: meeting_id cannot be empty";

// Fixture that gives each test its own harness with a freshly initialized database. Tests count
// whole tables and update without a WHERE clause, so they rely on starting with no meetings and on
// seeing only the rows they saved themselves.
class ApiTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // database that failed to initialize.
  void SetUp() override { ASSERT_EQ(harness_.call("initialize_fresh_database"), ok("null")); }

  Reply call(const std::string& command, const std::string& payload = "{}") {
    return harness_.call(command, payload);
  }
  // Takes the pool from the app's managed state, so direct SQL and the commands work on the same
  // database. The state pointer is used unchecked, which holds only after SetUp has succeeded.
  const database::Pool& pool() { return harness_.handle().try_state<database::AppState>()->db_manager.pool(); }
  void sql(const std::string& text) { quorvel::testing::run_sql(pool(), text); }
  // One value as text ("NULL" for null), or the error's text.
  std::string query(const std::string& text) { return quorvel::testing::query_text(pool(), text); }
  // A failed query gives -1, so a misspelled table name can't pass for an empty table. The name is
  // pasted into the SQL, so pass plain literals.
  int64_t count(const std::string& table) {
    auto conn = pool().acquire();
    return (*conn)->query_one<int64_t>("SELECT COUNT(*) FROM " + table).value_or(-1);
  }
  // Saves a meeting with the given segments (JSON array text).
  void save(const std::string& id, const std::string& segments, const std::string& title = "Weekly") {
    // The arguments are pasted into JSON without escaping, so ids and titles must need none. The
    // folder is derived from the id: "m1" is saved with "/rec/m1", which later expectations spell
    // out. A failed ASSERT here leaves only this helper, and the calling test carries on.
    ASSERT_EQ(call("api_save_transcript", R"({"meetingTitle":")" + title + R"(","meetingId":")" + id +
                                              R"(","folderPath":"/rec/)" + id + R"(","transcripts":)" + segments + "}"),
              ok(R"({"meeting_id":")" + id + R"(","message":"Transcript saved successfully","status":"success"})"));
  }

  shell::testing::DispatchHarness harness_;
};

// Builds one segment in object form. The start and speaker arguments are raw JSON, so a speaker
// must bring its own quotes while a number or null goes in bare. The segment id is "x" for every
// segment, which lets the save tests show that stored ids don't come from the payload.
std::string seg(const std::string& text, const std::string& start = "null", const std::string& speaker = "null") {
  return R"({"id":"x","text":")" + text + R"(","timestamp":"00:01","audio_start_time":)" + start +
         R"(,"audio_end_time":null,"duration":null,"speaker":)" + speaker + "}";
}

// ---- the frame ----

TEST(ApiFrame, RefusalsBeforeTheBodyRuns) {
  // This harness skips the initializing command, so the database state is not managed and the
  // dispatcher refuses before the command body. The missing "called" line is the evidence that the
  // body did not start.
  shell::testing::DispatchHarness no_database;
  log::ScopedCapture logs;
  EXPECT_EQ(no_database.call("api_get_meetings"),
            err("state not managed for field `state` on command `api_get_meetings`. You must call `.manage()` "
                "before using this command"));
  EXPECT_FALSE(logged(logs, "called"));
}

TEST_F(ApiTest, ArgumentRefusalsLogNothing) {
  log::ScopedCapture logs;
  // The cases cover a missing key, a wrong container, an explicit null and a wrong scalar in an
  // optional argument. Each message names the argument in its camelCase payload spelling, not by a
  // native parameter name.
  const struct {
    std::string payload, expected;
  } cases[] = {
      {R"({"transcripts":[]})",
       "invalid args `meetingTitle` for command `api_save_transcript`: command api_save_transcript missing required "
       "key meetingTitle"},
      {R"({"meetingTitle":"t","transcripts":{}})",
       "invalid args `transcripts` for command `api_save_transcript`: invalid type: map, expected a sequence"},
      {R"({"meetingTitle":"t","transcripts":null})",
       "invalid args `transcripts` for command `api_save_transcript`: invalid type: null, expected a sequence"},
      {R"({"meetingTitle":"t","transcripts":[],"folderPath":3})",
       "invalid args `folderPath` for command `api_save_transcript`: invalid type: integer `3`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("api_save_transcript", c.payload), err(c.expected)) << c.payload;
  // A fractional limit must be refused rather than rounded. Just the outcome is compared here, not
  // the wording.
  EXPECT_EQ(call("api_get_meeting_transcripts", R"({"meetingId":"m","limit":1.5,"offset":0})").ok, false);
  EXPECT_FALSE(logged(logs, "called"));
  EXPECT_EQ(count("meetings"), 0);
}

TEST_F(ApiTest, TheTokenReachesNoLogLine) {
  // Saved before the capture starts, so the meeting exists for the commands that follow and the
  // checks below see only lines from calls that carried the token. Deletion comes last among those
  // calls because the read, the search and the rename need the meeting.
  save("m1", "[" + seg("hello") + "]");
  log::ScopedCapture logs;
  const std::string token = R"("authToken":"sentinel-token-7f3a")";
  call("api_save_transcript", R"({"meetingTitle":"t","transcripts":[],)" + token + "}");
  call("api_get_meetings", "{" + token + "}");
  call("api_get_meeting", R"({"meetingId":"m1",)" + token + "}");
  call("api_search_transcripts", R"({"query":"hello",)" + token + "}");
  call("api_save_meeting_title", R"({"meetingId":"m1","title":"x",)" + token + "}");
  call("api_delete_meeting", R"({"meetingId":"m1",)" + token + "}");
  EXPECT_FALSE(logged(logs, "sentinel-token-7f3a"));
  // The logs may say that a token was present, in two spellings, but not what it was. Without this
  // check the test would also pass if the commands logged nothing.
  for (const char* line : {"auth_token: true", "auth_token(native) : true"}) EXPECT_TRUE(logged(logs, line));
  // The counterpart without a token: the flag must follow the payload and not be a constant.
  call("api_get_meetings");
  EXPECT_TRUE(logged(logs, "api_get_meetings called with auth_token(native) : false"));
}

// ---- saving ----

TEST_F(ApiTest, SaveChoosesTheMeetingId) {
  // A given id is trimmed before it is stored, so "  abc  " becomes "abc". An absent, null, empty
  // or blank id gets a generated one instead. Each id_member carries its own trailing comma, so
  // the empty string leaves the key out altogether.
  const struct {
    std::string id_member;
    std::string expected;  // empty: a generated id
  } cases[] = {
      {R"("meetingId":"  abc  ",)", "abc"}, {"", ""}, {R"("meetingId":null,)", ""},
      {R"("meetingId":"",)", ""},           {R"("meetingId":" \t ",)", ""},
  };
  for (const auto& c : cases) {
    auto reply = call("api_save_transcript", R"({"meetingTitle":"T",)" + c.id_member + R"("transcripts":[]})");
    ASSERT_TRUE(reply.ok) << reply;
    const std::string id = json::parse(reply.body)->find("meeting_id")->as_string();
    if (c.expected.empty()) {
      EXPECT_TRUE(id.starts_with("meeting-")) << id;
      // The prefix "meeting-" has 8 characters, which leaves 36 for the generated part, the length
      // of a UUID in its hyphenated text form.
      EXPECT_EQ(id.size(), 44u);
    } else {
      EXPECT_EQ(id, c.expected);
    }
  }
  // Five saves leave five rows, so the four generated ids differ from each other; a clash would
  // have been treated as a repeated save.
  EXPECT_EQ(count("meetings"), 5);
}

TEST_F(ApiTest, SaveStoresTheRowsAndARepeatChangesNothing) {
  log::ScopedCapture logs;
  save("m1", "[" + seg("first", "1.5", R"("1")") + "," + seg("second") + "]");
  EXPECT_TRUE(logged(logs, "api_save_transcript called for meeting: Weekly, transcripts: 2, folder_path: "
                             "Some(\"/rec/m1\"), auth_token: false"));
  EXPECT_TRUE(logged(logs, "Successfully saved 2 transcript segments for meeting m1"));
  // Joining with an empty string turns SQLite's 0 or 1 into text for the comparison. A save writes
  // a single time to both columns, in the form with an explicit UTC offset, unlike the rename
  // tested further down.
  EXPECT_EQ(query("SELECT '' || (created_at = updated_at AND created_at LIKE '%+00:00') FROM meetings"), "1");
  EXPECT_EQ(query("SELECT folder_path || '|' || consent_ack FROM meetings"), "/rec/m1|0");
  // The coalesce calls matter: in SQLite, joining with NULL gives NULL and group_concat skips NULL
  // rows, so the second segment would vanish from the result. The length of 47 shows that the
  // payload id "x" was replaced by a generated one.
  EXPECT_EQ(query("SELECT group_concat(transcript || '|' || coalesce(audio_start_time, 'NULL') || '|' || "
                  "coalesce(audio_end_time, 'NULL') || '|' || coalesce(speaker, 'NULL') || '|' || length(id), ';') "
                  "FROM transcripts"),
            "first|1.5|NULL|1|47;second|NULL|NULL|NULL|47");

  // The repeat below changes the title, the folder and the segments at once and still gets the
  // success reply. Comparing the joined columns shows that none of it reached the meeting row,
  // times included, and the count of 2 shows that "third" was dropped.
  const std::string before = query("SELECT title || folder_path || created_at || updated_at FROM meetings");
  ASSERT_EQ(call("api_save_transcript",
                 R"({"meetingTitle":"Other","meetingId":"m1","folderPath":"/x","transcripts":[)" + seg("third") + "]}"),
            ok(R"({"meeting_id":"m1","message":"Transcript saved successfully","status":"success"})"));
  EXPECT_EQ(query("SELECT title || folder_path || created_at || updated_at FROM meetings"), before);
  EXPECT_EQ(count("transcripts"), 2);

  // A meeting saved without segments takes those of a later save; its title stays.
  save("m2", "[]", "Early");
  // Both segments have the same text and payload id, yet two rows result: segments are not merged
  // by content. What blocks a later save is existing segments, not the existing meeting.
  save("m2", "[" + seg("late") + "," + seg("late") + "]", "Later");
  EXPECT_EQ(query("SELECT title || ':' || (SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm2') FROM meetings "
                  "WHERE id = 'm2'"),
            "Early:2");
}

TEST_F(ApiTest, SaveTakesTheArrayFormAndRefusesABadElement) {
  // A segment may also be an array, read by position: id, text, timestamp, start, end, duration,
  // speaker.
  ASSERT_TRUE(call("api_save_transcript",
                   R"({"meetingTitle":"T","meetingId":"arr","transcripts":[["i","said","00:02",1.0,2.0,1.0,"2"]]})")
                  .ok);
  // Text "said", speaker "2" and duration 1.0 join to "said21.0", which would come out differently
  // if any of these positions were swapped.
  EXPECT_EQ(query("SELECT transcript || speaker || duration FROM transcripts"), "said21.0");

  log::ScopedCapture logs;
  // The valid first segment must not be stored when the second lacks its text. Parsing the whole
  // list comes before writing, so the counts of 1 afterwards belong to the "arr" meeting saved
  // above.
  const auto reply = call("api_save_transcript", R"({"meetingTitle":"T","meetingId":"bad","transcripts":[)" +
                                                     seg("fine") + R"(,{"id":"x","timestamp":"00:01"}]})");
  EXPECT_EQ(reply, err("Invalid transcript data format: missing field `text`. Please check the data structure."));
  EXPECT_TRUE(logged(logs, "Failed to parse transcript segments: missing field `text`"));
  EXPECT_EQ(count("meetings"), 1);
  EXPECT_EQ(count("transcripts"), 1);
}

TEST_F(ApiTest, AFailingInsertLeavesNothingOfTheSave) {
  // The trigger fires when two segments are already in the table, so the failure comes in the
  // middle of the save, after the first two inserts. Ending with zero meetings and zero segments
  // shows that the save is one transaction and rolls back as a whole.
  sql("CREATE TRIGGER third BEFORE INSERT ON transcripts WHEN (SELECT COUNT(*) FROM transcripts) = 2 "
      "BEGIN SELECT RAISE(ABORT, 'third refused'); END;");
  std::string segments = "[";
  for (int i = 0; i < 5; ++i) segments += (i ? "," : "") + seg("s" + std::to_string(i));
  log::ScopedCapture logs;
  const auto reply =
      call("api_save_transcript", R"({"meetingTitle":"T","meetingId":"m1","transcripts":)" + segments + "]}");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(reply.body.starts_with("Failed to save transcript: ")) << reply;
  // SQLite's own message must survive inside the reply, after the command's prefix, or the cause
  // of a failed save would be lost to the caller.
  EXPECT_NE(reply.body.find("third refused"), std::string::npos) << reply;
  EXPECT_TRUE(logged(logs, "Failed to save transcript segment for meeting m1: "));
  EXPECT_TRUE(logged(logs, "Error saving transcript for meeting 'T': "));
  EXPECT_EQ(count("meetings") + count("transcripts"), 0);
}

// ---- renaming and deleting ----

TEST_F(ApiTest, Rename) {
  save("m1", "[]");
  // This table holds its own copy of the meeting's name. The check near the end expects "Weekly"
  // there after the rename, so renaming touches the meetings row and leaves this copy as it was.
  sql("INSERT INTO transcript_chunks (meeting_id, meeting_name, transcript_text, model, model_name, created_at) "
      "VALUES ('m1', 'Weekly', 't', 'm', 'n', 'x')");
  const std::string created = query("SELECT created_at FROM meetings");
  log::ScopedCapture logs;
  // The cases run in order on one meeting, so the last title is the one found afterwards.
  // Whitespace decides whether an id is blank but is not removed for the lookup: " m1 " is
  // searched as given and not found, and the message repeats it with its spaces. An empty title is
  // accepted.
  const struct {
    std::string id, title;
    Reply expected;
  } cases[] = {
      {"   ", "x", err(std::string("Failed to update meeting: ") + kBlankRefusal)},
      {"nope", "x", err("No meeting found with id nope")},
      {" m1 ", "x", err("No meeting found with id  m1 ")},
      {"m1", "", ok(R"({"message":"Meeting title saved successfully"})")},
      {"m1", "Renamed", ok(R"({"message":"Meeting title saved successfully"})")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("api_save_meeting_title", R"({"meetingId":")" + c.id + R"(","title":")" + c.title + R"("})"),
              c.expected)
        << c.id;
  }
  EXPECT_TRUE(logged(logs, std::string("Failed to update meeting ") + kBlankRefusal));
  // A blank id is refused before the lookup, so it must not also be logged as a missing meeting.
  // The text searched for has four spaces: one from the message and three from the id.
  EXPECT_FALSE(logged(logs, "No meeting found with id    "));
  EXPECT_EQ(query("SELECT title FROM meetings"), "Renamed");
  EXPECT_EQ(query("SELECT created_at FROM meetings"), created);
  const std::string updated = query("SELECT updated_at FROM meetings");
  // A rename writes the naive form, "YYYY-MM-DD HH:MM:SS", without T or offset, where position 10
  // is the separating space. The column therefore holds two forms side by side, and the reading
  // commands must accept both.
  EXPECT_EQ(updated.find('T'), std::string::npos) << updated;
  EXPECT_EQ(updated.find('+'), std::string::npos) << updated;
  EXPECT_EQ(updated[10], ' ');
  EXPECT_EQ(query("SELECT meeting_name FROM transcript_chunks"), "Weekly");

  // The same title again still refreshes updated_at.
  sql("UPDATE meetings SET updated_at = '2000-01-01 00:00:00'");
  ASSERT_TRUE(call("api_save_meeting_title", R"({"meetingId":"m1","title":"Renamed"})").ok);
  // The row was set to a time far in the past first, so the check doesn't depend on the clock
  // moving between two quick calls.
  EXPECT_NE(query("SELECT updated_at FROM meetings"), "2000-01-01 00:00:00");
}

TEST_F(ApiTest, DeleteTwice) {
  save("m1", "[" + seg("a") + "]");
  save("m2", "[" + seg("b") + "]");
  // A dependent row in another table, to show that deletion reaches further than the transcripts.
  sql("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'done', 'x', 'x')");
  log::ScopedCapture logs;
  EXPECT_EQ(call("api_delete_meeting", R"({"meetingId":"m1"})"),
            ok(R"({"message":"Meeting deleted successfully","status":"success"})"));
  // What remains is the meeting m2 and its one segment, 1 + 1 + 0 = 2. A leftover segment or
  // summary row of m1 would raise the sum, and deleting too much would lower it.
  EXPECT_EQ(count("meetings") + count("transcripts") + count("summary_processes"), 2);
  EXPECT_EQ(call("api_delete_meeting", R"({"meetingId":"m1"})"),
            err("Meeting not found or could not be deleted: m1"));
  bool warned = false;
  for (const auto& record : logs->records()) {
    // The level is part of the expectation: a second delete is an error to the caller but only a
    // warning in the log. If several records matched, the last would decide.
    if (record.message == "Meeting not found or already deleted: m1") warned = record.level == log::Level::Warn;
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(call("api_delete_meeting", R"({"meetingId":"  "})"),
            err(std::string("Failed to delete meeting: ") + kBlankRefusal));
}

// ---- reading ----

TEST_F(ApiTest, ListAndReadAMeeting) {
  log::ScopedCapture logs;
  EXPECT_EQ(call("api_get_meetings"), ok("[]"));
  EXPECT_TRUE(logged(logs, "Successfully got 0 meetings"));

  save("m1", "[" + seg("late", "5.0", R"("2")") + "," + seg("early", "1.0") + "]", "One");
  save("m2", "[]", "Two");
  // Fixed times make both the order and the replies predictable. m1 gets one time in each stored
  // form, and m2 is created a day later, so the list must put it first even though it was saved
  // second. Clearing its folder prepares the check for the missing key.
  sql("UPDATE meetings SET created_at = '2025-03-04T09:15:00+00:00', updated_at = '2025-03-04 09:15:00.250' "
      "WHERE id = 'm1';"
      "UPDATE meetings SET created_at = '2025-03-05T09:15:00+00:00', folder_path = NULL WHERE id = 'm2';"
      "UPDATE transcripts SET polished = 'Late.' WHERE transcript = 'late'");
  EXPECT_EQ(call("api_get_meetings"), ok(R"([{"id":"m2","title":"Two"},{"id":"m1","title":"One"}])"));

  // Storage order, whatever the start times; absent fields have no key.
  const std::string ids = query("SELECT group_concat(id, ',') FROM (SELECT id FROM transcripts ORDER BY rowid)");
  // Segment ids are generated, so they are read back for the expected reply. Splitting at the
  // first comma is enough because m1 has two segments and m2 has none.
  const std::string first = ids.substr(0, ids.find(','));
  const std::string second = ids.substr(ids.find(',') + 1);
  EXPECT_EQ(call("api_get_meeting", R"({"meetingId":"m1"})"),
            ok(R"({"id":"m1","title":"One","created_at":"2025-03-04T09:15:00+00:00",)"
               R"("updated_at":"2025-03-04T09:15:00.250+00:00","transcripts":[)"
               R"({"id":")" + first + R"(","text":"late","timestamp":"00:01","audio_start_time":5.0,)"
               R"("speaker":"2","polished":"Late."},)"
               R"({"id":")" + second + R"(","text":"early","timestamp":"00:01","audio_start_time":1.0}]})"));
  // m2 still has the updated_at its save wrote. That text is already in the reply's form, so it
  // can be compared with the stored value directly.
  EXPECT_EQ(call("api_get_meeting", R"({"meetingId":"m2"})"),
            ok(R"({"id":"m2","title":"Two","created_at":"2025-03-05T09:15:00+00:00",)"
               R"("updated_at":")" + query("SELECT updated_at FROM meetings WHERE id = 'm2'") +
               R"(","transcripts":[]})"));
  // A NULL folder leaves the key out of the reply rather than sending null.
  EXPECT_EQ(call("api_get_meeting_metadata", R"({"meetingId":"m2"})").body.find("folder_path"), std::string::npos);

  // An id with surrounding spaces is looked up unchanged and reported as not found, while a blank
  // one is refused as invalid data with the command's own prefix.
  const struct {
    std::string command, id;
    Reply expected;
  } misses[] = {
      {"api_get_meeting", " m1", err("Meeting not found:  m1")},
      {"api_get_meeting", "   ", err(std::string("Failed to retrieve meeting: ") + kBlankRefusal)},
      {"api_get_meeting_metadata", "zz", err("Meeting not found: zz")},
      {"api_get_meeting_metadata", "", err(std::string("Failed to retrieve meeting metadata: ") + kBlankRefusal)},
  };
  for (const auto& c : misses) {
    EXPECT_EQ(call(c.command, R"({"meetingId":")" + c.id + R"("})"), c.expected) << c.command << c.id;
  }
}

TEST_F(ApiTest, TimestampFractionsInBothStoredForms) {
  save("m1", "[]");
  // The stored form with T and offset and the naive one with a space must give the same reply
  // text. A fraction is written with 3, 6 or 9 digits, whichever is the shortest that holds it, so
  // ".25" becomes ".250", and a whole second gets no fraction at all.
  const struct {
    std::string stored, expected;
  } cases[] = {
      {"2025-03-04T09:15:00+00:00", "2025-03-04T09:15:00+00:00"},
      {"2025-03-04 09:15:00", "2025-03-04T09:15:00+00:00"},
      {"2025-03-04T09:15:00.250+00:00", "2025-03-04T09:15:00.250+00:00"},
      {"2025-03-04 09:15:00.25", "2025-03-04T09:15:00.250+00:00"},
      {"2025-03-04T09:15:00.000001+00:00", "2025-03-04T09:15:00.000001+00:00"},
      {"2025-03-04 09:15:00.000001", "2025-03-04T09:15:00.000001+00:00"},
      {"2025-03-04T09:15:00.000000001+00:00", "2025-03-04T09:15:00.000000001+00:00"},
      {"2025-03-04 09:15:00.000000001", "2025-03-04T09:15:00.000000001+00:00"},
  };
  for (const auto& c : cases) {
    // The update has no WHERE clause; the single meeting saved above is the only row.
    sql("UPDATE meetings SET created_at = '" + c.stored + "', updated_at = '" + c.stored + "'");
    EXPECT_EQ(call("api_get_meeting_metadata", R"({"meetingId":"m1"})"),
              ok(R"({"id":"m1","title":"Weekly","created_at":")" + c.expected + R"(","updated_at":")" + c.expected +
                 R"(","folder_path":"/rec/m1"})"))
        << c.stored;
  }
}

TEST_F(ApiTest, PagesOfTwentyFiveSegments) {
  std::string segments = "[";
  // Three start times tie, and one segment has none: it comes first.
  for (int i = 0; i < 25; ++i) {
    // Segments s0 to s2 start at 100, s3 to s23 run down from 97 to 77, and s24 has no start.
    // Saved order is thus nearly the reverse of start order, so a page sorted by storage would be
    // noticed.
    const std::string start = i == 24 ? "null" : std::to_string(i < 3 ? 100 : 100 - i);
    segments += (i ? "," : "") + seg("s" + std::to_string(i), start);
  }
  save("m1", segments + "]");
  // A negative limit means no limit and a negative offset counts as 0. With limit 0 the page is
  // empty, yet has_more still reports what lies beyond the offset: 5 + 0 is below 25, so true; 25
  // + 0 is not. The largest offset must give an empty page, not an overflow.
  const struct {
    int64_t limit, offset;
    size_t returned;
    bool has_more;
  } cases[] = {
      {10, 0, 10, true},   {10, 10, 10, true}, {10, 20, 5, false},  {10, 30, 0, false}, {0, 5, 0, true},
      {0, 25, 0, false},   {-1, 0, 25, false}, {-1, -5, 25, false}, {10, -5, 10, true},
      {10, std::numeric_limits<int64_t>::max(), 0, false},
  };
  for (const auto& c : cases) {
    auto reply = call("api_get_meeting_transcripts", R"({"meetingId":"m1","limit":)" + std::to_string(c.limit) +
                                                         R"(,"offset":)" + std::to_string(c.offset) + "}");
    ASSERT_TRUE(reply.ok) << reply;
    auto page = json::parse(reply.body);
    EXPECT_EQ(page->find("transcripts")->as_array().size(), c.returned) << c.limit << "/" << c.offset;
    EXPECT_EQ(page->find("total_count")->as_u64(), 25u);
    EXPECT_EQ(page->find("has_more")->as_bool(), c.has_more) << c.limit << "/" << c.offset;
  }

  std::string order;
  // Seven pages of four, the last with a single segment. The tied s0, s1 and s2 fall at positions
  // 22, 23 and 24, so the tie is split between the pages at offsets 20 and 24. Without a fixed
  // order among equal start times, a segment could appear twice or be missed.
  for (int64_t offset = 0; offset < 25; offset += 4) {
    auto page = json::parse(call("api_get_meeting_transcripts", R"({"meetingId":"m1","limit":4,"offset":)" +
                                                                    std::to_string(offset) + "}")
                                .body);
    for (const auto& t : page->find("transcripts")->as_array()) order += t.find("text")->as_string() + " ";
  }
  std::string expected = "s24 ";
  for (int i = 23; i >= 3; --i) expected += "s" + std::to_string(i) + " ";
  expected += "s0 s1 s2 ";
  EXPECT_EQ(order, expected);

  // An unknown meeting gives an empty page with a total of 0, not the error that the other reading
  // commands return; a blank id is still refused.
  EXPECT_EQ(call("api_get_meeting_transcripts", R"({"meetingId":"zz","limit":10,"offset":0})"),
            ok(R"({"transcripts":[],"total_count":0,"has_more":false})"));
  EXPECT_EQ(call("api_get_meeting_transcripts", R"({"meetingId":" ","limit":10,"offset":0})"),
            err(std::string("Failed to retrieve transcripts: ") + kBlankRefusal));
}

// The offset is raised to at least 0 before the returned count is added: for -5, 10 and 10 the sum
// is 10, not 5, so nothing is left. The addition stops at the largest value: kMax - 1 plus 5 gives
// kMax, which is not below the total, where plain signed addition would overflow.
TEST(PageHasMore, ClampsAndSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t offset;
    size_t returned;
    int64_t total;
    bool expected;
  } cases[] = {
      {0, 10, 25, true},     {20, 5, 25, false}, {-5, 10, 10, false}, {-5, 5, 10, true},
      {kMax, 0, kMax, false}, {kMax - 1, 5, kMax, false}, {std::numeric_limits<int64_t>::min(), 0, 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(page_has_more(c.offset, c.returned, c.total), c.expected) << c.offset;
}

// ---- search ----

// The list and the search write their replies straight from the rows: the
// bytes must be those of their records' own writer, and a row that cannot be
// read must fail them as it fails the repository's reads.
TEST_F(ApiTest, ListAndSearchRepliesMatchTheirRecords) {
  // Escapes, control characters, non-ASCII at either end of long texts,
  // empty texts and ids, and a missing folder.
  sql("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
      "('m-esc', 'q' || char(34) || ' b\\ s/ t' || char(9) || 'n' || char(10) || 'c' || char(1) || char(127), "
      " '2025-01-05T00:00:00+00:00', '2025-01-05 00:00:00', '/rec'),"
      "('m-uni', 'Caf\u00e9 \u2013 \u65e5\u672c \U0001F600', '2025-01-04T00:00:00+00:00', '2025-01-04T00:00:00Z', NULL),"
      "('', '', '2025-01-03T00:00:00.000001+00:00', '2025-01-03 00:00:00.5', ''),"
      "('m-long', printf('%.300c', 'x') || '\u00fc', '2025-01-02T00:00:00+00:00', '2025-01-02T00:00:00+00:00', NULL);"
      "INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES "
      "('t1', 'm-esc', 'say ' || char(34) || 'NEEDLE' || char(34) || char(10) || 'then\\', '00:0' || char(9)),"
      "('t2', 'm-uni', '\u00c9t\u00e9 needle \U0001F600 ' || printf('%.150c', 'y') || '\u00e9', ''),"
      "('t3', '', 'needle', '00:01'),"
      "('t4', 'm-long', printf('%.120c', 'z') || '\u00e4 needle ' || printf('%.120c', 'w'), '00:02'),"
      "('t5', 'm-long', 'no match here', '00:03')");
  const auto meetings = database::list_meetings(pool());
  ASSERT_TRUE(meetings.has_value()) << meetings.error().text();
  // The meeting with empty id and title counts as a row like any other. In the search below the
  // four hits come from t1 to t4, since t5 lacks the word.
  ASSERT_EQ(meetings->size(), 4u);
  EXPECT_EQ(call("api_get_meetings"), ok(json::to_text(collect_meeting_list_items(*meetings))));
  const auto hits = database::search_transcripts(pool(), "needle");
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  ASSERT_EQ(hits->size(), 4u);
  EXPECT_EQ(call("api_search_transcripts", R"({"query":"needle"})"), ok(json::to_text(*hits)));
  EXPECT_EQ(json::to_text((*hits)[0]),
            R"({"id":"m-esc","title":"q\" b\\ s/ t\tn\nc\u0001)"
            "\x7f"
            R"(","matchContext":"say \"NEEDLE\"\nthen\\","timestamp":"00:0\t"})");

  // In the first title, byte C3 opens a two-byte sequence that 28 can't continue. The second is a
  // BLOB, which SQLite keeps as such even in a text column. The changed meeting has a matching
  // segment, so the search has to read the bad title too.
  const struct {
    const char* title;  // SQL
    const char* error;
  } unreadable[] = {
      {"CAST(x'C328' AS TEXT)", "invalid UTF-8 text"},
      {"x'00'", "mismatched types; expected TEXT, found BLOB"},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.title);
    sql(std::string("UPDATE meetings SET title = ") + c.title + " WHERE id = 'm-uni'");
    const auto listed = database::list_meetings(pool());
    ASSERT_FALSE(listed.has_value());
    EXPECT_NE(listed.error().text().find(c.error), std::string::npos) << listed.error().text();
    // The list passes the repository's text on as it stands, while the search puts its own prefix
    // before it.
    EXPECT_EQ(call("api_get_meetings"), err(listed.error().text()));
    const auto found = database::search_transcripts(pool(), "needle");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(call("api_search_transcripts", R"({"query":"needle"})"),
              err("Failed to search transcripts: " + found.error().text()));
  }
}

TEST_F(ApiTest, SearchHitsAndTheirWindows) {
  // The excerpt keeps up to 100 characters on each side of the match, and these texts sit on the
  // edges. In s140 the match ends at 46 and 146 is past the end, so the text stays whole; s150 is
  // cut at 146. at101 loses its first character, at100 loses none, and cut ends at 6 + 100 = 106.
  // Each cut side is marked with "...".
  const std::string s140 = std::string(40, 'a') + "needle" + std::string(94, 'b');
  const std::string s150 = std::string(40, 'a') + "needle" + std::string(104, 'b');
  const std::string at101 = std::string(101, 'c') + "needle" + std::string(10, 'd');
  const std::string at100 = std::string(100, 'c') + "needle";
  const std::string cut = "needle" + std::string(300, 'e');
  save("m1", "[" + seg(s140) + "," + seg(s150) + "," + seg(at101) + "]", "One");
  // The two spellings differ only in the case of the accented letter. The upper-case query finds
  // just the lower-case one, so the query is lower-cased in full before the database compares it,
  // and the capital in the stored text stays unmatched.
  save("m2", "[" + seg(at100) + "," + seg(cut) + "," + seg("abc and \u00c9cole") + "," + seg("une \u00e9cole") + "]",
       "Two");

  auto contexts = [&](const std::string& query) {
    auto reply = call("api_search_transcripts", R"({"query":")" + query + R"("})");
    EXPECT_TRUE(reply.ok) << reply;
    std::vector<std::string> out;
    // The parsed reply needs a name of its own: looping directly over the array of a temporary
    // would leave the loop reading a destroyed value before C++23.
    const auto hits = json::parse(reply.body);
    for (const auto& hit : hits->as_array()) {
      out.push_back(hit.find("id")->as_string() + ":" + hit.find("matchContext")->as_string());
    }
    return out;
  };
  EXPECT_EQ(contexts("NEEDLE"), (std::vector<std::string>{
                                    "m1:" + s140,
                                    "m1:" + s150.substr(0, 146) + "...",
                                    "m1:..." + at101.substr(1),
                                    "m2:" + at100,
                                    "m2:" + cut.substr(0, 106) + "...",
                                }));
  // Wildcards stay wildcards; the excerpt then falls back to the start.
  EXPECT_EQ(contexts("a_c"), (std::vector<std::string>{"m2:abc and \u00c9cole"}));
  // The lone wildcard matches each of the 3 + 4 saved segments.
  EXPECT_EQ(contexts("%").size(), 7u);
  // The database folds ASCII only.
  EXPECT_EQ(contexts("\u00c9COLE"), (std::vector<std::string>{"m2:une \u00e9cole"}));
  // The query is not trimmed: the leading space has to match too, and the text begins with "abc".
  // A query of nothing but spaces is a separate case, answered below with an empty list and no
  // error.
  EXPECT_TRUE(contexts(" abc").empty());

  log::ScopedCapture logs;
  EXPECT_EQ(call("api_search_transcripts", R"({"query":"   "})"), ok("[]"));
  EXPECT_TRUE(logged(logs, "Search completed successfully with 0 results."));
  const auto hit = call("api_search_transcripts", R"({"query":"une"})");
  EXPECT_EQ(hit, ok("[{\"id\":\"m2\",\"title\":\"Two\",\"matchContext\":\"une \u00e9cole\",\"timestamp\":\"00:01\"}]"));
}

// ---- speaker names and consent ----

TEST_F(ApiTest, SpeakerNames) {
  save("m1", "[]");
  // The cases run in order on one meeting, and the stored column is checked after each. Labels and
  // names are trimmed, and blank names are dropped. " 1" and "1" become the same label, which ends
  // up as "B". Labels are sorted as text, so "10" stands before "2". After a refusal the stored
  // names must be those of the previous case, and the message quotes the label untrimmed.
  const struct {
    std::string names;
    Reply expected;
    std::string stored;
  } cases[] = {
      {"{}", ok(R"({"message":"Speaker names saved"})"), "{}"},
      {R"({"1":"  ","2":""})", ok(R"({"message":"Speaker names saved"})"), "{}"},
      {R"({" 1":"A","1":"B","10":" Zoë ","2":"x"})", ok(R"({"message":"Speaker names saved"})"),
       R"({"1":"B","10":"Zoë","2":"x"})"},
      {R"({"3":5,"1":" ","4":null})", err("Invalid speaker name for label '3': expected a string"),
       R"({"1":"B","10":"Zoë","2":"x"})"},
      {R"({" a ":[1]})", err("Invalid speaker name for label ' a ': expected a string"),
       R"({"1":"B","10":"Zoë","2":"x"})"},
      {R"({"q\"":"say \"hi\"\u0001"})", ok(R"({"message":"Speaker names saved"})"),
       R"({"q\"":"say \"hi\"\u0001"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("api_save_speaker_names", R"({"meetingId":"m1","names":)" + c.names + "}"), c.expected) << c.names;
    EXPECT_EQ(query("SELECT speaker_names FROM meetings"), c.stored) << c.names;
  }
  for (const char* names : {"null", R"("a")", "[]", "1", "true"}) {
    EXPECT_EQ(call("api_save_speaker_names", R"({"meetingId":"m1","names":)" + std::string(names) + "}"),
              err("Invalid speaker names: expected an object of label -> name"));
  }
  EXPECT_EQ(call("api_save_speaker_names", R"({"meetingId":"   ","names":{}})"),
            err(std::string("Failed to save speaker names: ") + kBlankRefusal));
  // As in the rename, a trailing space makes this another id, and the message shows it.
  EXPECT_EQ(call("api_save_speaker_names", R"({"meetingId":"m1 ","names":{}})"),
            err("No meeting found with id m1 "));

  // Stored in the opposite order on purpose: the reply sorts the labels itself and does not copy
  // the column's text.
  sql(R"(UPDATE meetings SET speaker_names = '{"2":"Bo","1":"Al"}')");
  EXPECT_EQ(call("api_get_speaker_names", R"({"meetingId":"m1"})"), ok(R"({"1":"Al","2":"Bo"})"));
  // A missing, unparsable or non-object value reads as no names, so a damaged column doesn't block
  // the meeting. A missing meeting, checked next, is an error instead.
  for (const char* stored : {"NULL", "'not json'", "'[1,2]'", "'\"text\"'"}) {
    sql(std::string("UPDATE meetings SET speaker_names = ") + stored);
    EXPECT_EQ(call("api_get_speaker_names", R"({"meetingId":"m1"})"), ok("{}")) << stored;
  }
  EXPECT_EQ(call("api_get_speaker_names", R"({"meetingId":"zz"})"), err("No meeting found with id zz"));
  EXPECT_EQ(call("api_get_speaker_names", R"({"meetingId":""})"),
            err(std::string("Failed to get speaker names: ") + kBlankRefusal));
}

TEST_F(ApiTest, ConsentTrueTrueFalse) {
  save("m1", "[]");
  const std::string recorded = R"({"message":"Consent recorded"})";
  const std::string state = "SELECT consent_ack || '|' || coalesce(consent_ack_at, 'NULL') || '|' || updated_at "
                            "FROM meetings";
  ASSERT_EQ(call("api_set_meeting_consent", R"({"meetingId":"m1","acknowledged":true})"), ok(recorded));
  const std::string first = query(state);
  EXPECT_TRUE(first.starts_with("1|")) << first;
  // The text has the form "1|consent time|updated_at". Starting at 2 skips the "1|", and the
  // length runs up to the next bar. Rebuilding the whole from this one piece shows that both
  // columns received the same time.
  const std::string at = first.substr(2, first.find('|', 2) - 2);
  EXPECT_EQ(first, "1|" + at + "|" + at);
  EXPECT_EQ(at[10], ' ');

  // Moving the time into the past shows that acknowledging again records a new moment rather than
  // keeping the first.
  sql("UPDATE meetings SET consent_ack_at = '2000-01-01 00:00:00'");
  ASSERT_EQ(call("api_set_meeting_consent", R"({"meetingId":"m1","acknowledged":true})"), ok(recorded));
  EXPECT_NE(query("SELECT consent_ack_at FROM meetings"), "2000-01-01 00:00:00");
  EXPECT_EQ(query("SELECT '' || consent_ack FROM meetings"), "1");

  ASSERT_EQ(call("api_set_meeting_consent", R"({"meetingId":"m1","acknowledged":false})"), ok(recorded));
  // Withdrawing consent clears the time as well as the flag, so no old acknowledgement time stays
  // beside a 0.
  EXPECT_TRUE(query(state).starts_with("0|NULL|")) << query(state);

  log::ScopedCapture logs;
  EXPECT_EQ(call("api_set_meeting_consent", R"({"meetingId":" \t","acknowledged":true})"),
            err(std::string("Failed to record consent: ") + kBlankRefusal));
  // The blank id is refused before any lookup, so no missing meeting is logged for it.
  EXPECT_FALSE(logged(logs, "No meeting found"));
  EXPECT_EQ(call("api_set_meeting_consent", R"({"meetingId":"zz","acknowledged":false})"),
            err("No meeting found with id zz"));
  // The rows written in the naive form still read.
  EXPECT_TRUE(call("api_get_meeting", R"({"meetingId":"m1"})").ok);
  EXPECT_EQ(call("api_get_meetings"), ok(R"([{"id":"m1","title":"Weekly"}])"));
}

}  // namespace
}  // namespace quorvel::api
