/*
 * Checks the arguments built for uploading a meeting's transcript or summary. A test inserts a
 * meeting with its segments or summary, then build() reads the meeting back and combines it with
 * the payload stored when the push was queued. Values in the meeting's columns take precedence
 * over that payload, which fills in for blank ones. Two golden tests pin the complete JSON for
 * both kinds, and the others vary one part at a time: lines, times, summary text, fallbacks,
 * participants and insights.
 */
#include "vorlis_sync/upload_args.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "json/json.h"
#include "vorlis_sync/sync_fixture.h"

namespace quorvel::vorlis_sync {
namespace {

using Opt = std::optional<std::string>;

// One transcript row; an optional left empty is stored as NULL. The timestamp label appears in the
// uploaded line only when there is no start time.
struct Segment {
  std::optional<double> start;
  std::optional<double> end;
  Opt speaker;
  std::string text;
  std::string timestamp = "10:00";
};

// The meeting's sync columns as a test sets them.
struct Meeting {
  std::string id = "m1";
  // The half second shows that fractions are dropped in the output: the end is expected as
  // 10:00:00Z.
  std::string created_at = "2026-07-05T10:00:00.500+00:00";
  Opt event_id, attendees, account_id, person_id, speaker_names, inferred_context, participant_emails;
};

class UploadArgsTest : public testing::SyncFixture {
 protected:
  // Stores the meeting and numbers its segments in the order given, so ids look like "m1-0" and
  // "m1-1". That order can differ from the order of start times.
  void add(const Meeting& m, const std::vector<Segment>& segments = {}) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(
        "INSERT INTO meetings (id, title, created_at, updated_at, vorlis_sync, vorlis_event_id, vorlis_attendees, "
        "vorlis_account_id, vorlis_person_id, speaker_names, inferred_context, participant_emails) "
        "VALUES (?, 'Weekly sync', ?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?)",
        m.id, m.created_at, m.created_at, m.event_id, m.attendees, m.account_id, m.person_id, m.speaker_names,
        m.inferred_context, m.participant_emails);
    ASSERT_TRUE(done) << done.error().text();
    int n = 0;
    for (const Segment& s : segments) {
      // The polished column holds a fixed word, so an upload that used it instead of the
      // transcript column would fail the comparisons.
      auto added = (*conn)->execute(
          "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
          "speaker, polished) VALUES (?, ?, ?, ?, ?, ?, ?, 'POLISHED')",
          m.id + "-" + std::to_string(n++), m.id, s.text, s.timestamp, s.start, s.end, s.speaker);
      ASSERT_TRUE(added) << added.error().text();
    }
  }
  void add_summary(const std::string& id, const Opt& result) {
    auto conn = pool().acquire();
    auto done = (*conn)->execute(
        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
        "VALUES (?, 'completed', 'x', 'x', ?)",
        id, result);
    ASSERT_TRUE(done) << done.error().text();
  }
  // The meeting has to be added first, because its row is dereferenced here. Building can end in
  // three ways: an error, an empty optional when there is nothing to upload, or the arguments.
  Result<std::optional<json::Value>> build(const std::string& id, const std::string& kind,
                                           const std::string& payload = "{}") {
    auto meeting = read_sync_meeting(pool(), id);
    EXPECT_TRUE(meeting && *meeting);
    return build_upload_args(pool(), **meeting, kind, payload);
  }
  // The object's compact text, "nothing" or "error: ...".
  std::string text(const std::string& id, const std::string& kind, const std::string& payload = "{}") {
    auto args = build(id, kind, payload);
    if (!args) return "error: " + args.error();
    if (!*args) return "nothing";
    return json::to_text(**args);
  }
  // For tests that expect arguments. On failure it records the reason and returns a default value.
  json::Value object(const std::string& id, const std::string& kind, const std::string& payload = "{}") {
    auto args = build(id, kind, payload);
    EXPECT_TRUE(args && *args) << (args ? "nothing" : args.error());
    return args && *args ? **args : json::Value();
  }
  // Decodes the uploaded text, so that expectations can be written as readable lines instead of
  // base64.
  std::string content(const std::string& id, const std::string& kind = "transcript") {
    json::Value args = object(id, kind);
    const json::Value* b64 = args.find("content_b64");
    if (!b64) return "no content";
    return base64::decode_strict(b64->as_string()).value();
  }
  // "absent" means that the key is missing, which differs from a key holding null, returned as
  // "null".
  std::string member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m ? json::to_text(*m) : "absent";
  }
};

// The latest segment end is 120.2 s, rounded up to 121. Counting back from 10:00:00.5 gives
// 09:57:59.5, written as 09:57:59Z. Of the two insights only the decision is kept, with its texts
// trimmed. The confirmed address for Ann differs from the calendar one just in case and blanks, so
// she appears once, while Carol is added as a user entry.
TEST_F(UploadArgsTest, GoldenTranscriptPush) {
  Meeting m;
  m.event_id = " ev-1 ";
  m.attendees = R"([{"email":"Ann@Example.com","name":"Ann"},{"email":"bob@example.com"}])";
  m.account_id = " acc-1 ";
  m.person_id = "per-1";
  m.speaker_names = R"({"1":"Ann"})";
  m.inferred_context =
      R"({"accepted_insights":[{"type":"meeting_decision","text":" Ship it ","evidence_quote":" we ship "},)"
      R"({"type":"other","text":"x","evidence_quote":"y"}]})";
  m.participant_emails = R"([{"email":" ANN@example.com "},{"email":"carol@example.com","name":" Carol "}])";
  add(m, {{0.4, 3.0, " 1 ", "Hello"}, {65.0, 120.2, "2", "Hi there"}, {std::nullopt, 30.0, std::nullopt, " raw "}});
  // The payload carries other values for account, event and attendees; none may appear, because
  // the columns are filled.
  EXPECT_EQ(text("m1", "transcript", R"({"account_id":"snap","event_id":"snap-ev","attendees":[]})"),
            R"({"account_id":"acc-1","client_meeting_id":"m1",)"
            R"("content_b64":"MTA6MDAgIHJhdyAKWzAwOjAwXSBBbm46IEhlbGxvClswMTowNV0gUzI6IEhpIHRoZXJl",)"
            R"("insights":[{"evidence_quote":"we ship","text":"Ship it","type":"meeting_decision"}],)"
            R"("kind":"transcript","meeting_ref":{"ended_at":"2026-07-05T10:00:00Z","event_id":"ev-1",)"
            R"("started_at":"2026-07-05T09:57:59Z","title":"Weekly sync"},)"
            R"("participants":[{"email":"Ann@Example.com","name":"Ann","source":"calendar"},)"
            R"({"email":"bob@example.com","name":"bob@example.com","source":"calendar"},)"
            R"({"email":"carol@example.com","name":"Carol","source":"user"}],)"
            R"("person_ids":["per-1"],"source":"quorvel"})");
}

// The account column is blank and the event and attendees are unset, so all three come from the
// payload, trimmed. The stored insight would qualify for a transcript but is left out of a
// summary.
TEST_F(UploadArgsTest, GoldenSummaryPushTakesSnapshotValuesAndNoInsights) {
  Meeting m;
  m.account_id = "  ";
  m.inferred_context = R"({"accepted_insights":[{"type":"meeting_decision","text":"a","evidence_quote":"b"}]})";
  // If segments counted for a summary, this end would move the start back two and a half hours;
  // instead start and end are equal.
  add(m, {{5.0, 9000.0, std::nullopt, "ignored by a summary"}});
  add_summary("m1", "{\"markdown\":\"\\n\\n# Notes\\nDone.\\n\\n\",\"other\":1}");
  EXPECT_EQ(text("m1", "summary",
                 R"({"account_id":" snap-acc ","event_id":" snap-ev ","attendees":[{"email":"x@y.z","name":"X"}]})"),
            R"({"account_id":"snap-acc","client_meeting_id":"m1","content_b64":"IyBOb3RlcwpEb25lLg==",)"
            R"("kind":"summary","meeting_ref":{"ended_at":"2026-07-05T10:00:00Z","event_id":"snap-ev",)"
            R"("started_at":"2026-07-05T10:00:00Z","title":"Weekly sync"},)"
            R"("participants":[{"email":"x@y.z","name":"X","source":"calendar"}],"source":"quorvel"})");
}

// Seconds are cut, not rounded: 3725.9 is 62 minutes and 5.9 seconds, shown as 62:05. Negative
// starts show as 00:00. A numeric speaker is looked up in the name map and otherwise becomes "S"
// plus the number, while a label that is already a name is used as it is.
TEST_F(UploadArgsTest, TranscriptLines) {
  const struct {
    Segment segment;
    std::string line;
  } cases[] = {
      {{0.4, {}, {}, "a"}, "[00:00] a"},
      {{65.0, {}, {}, "b"}, "[01:05] b"},
      {{3725.9, {}, {}, "c"}, "[62:05] c"},           // minutes not folded into hours
      {{-3.5, {}, {}, "d"}, "[00:00] d"},
      {{std::nullopt, {}, {}, " e ", "00:12:07"}, "00:12:07  e "},  // stored label, text untrimmed
      {{1.0, {}, " 2 ", "f"}, "[00:01] Bea: f"},       // trimmed label through the name map
      {{1.0, {}, "7", "g"}, "[00:01] S7: g"},
      {{1.0, {}, "Zoe", "h"}, "[00:01] Zoe: h"},
      {{1.0, {}, "   ", "i"}, "[00:01] i"},             // blank speaker: no colon
      {{1.0, {}, "", "Grüße — 日本"}, "[00:01] Grüße — 日本"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Meeting m;
    // The cases share one database, so each needs a meeting id of its own.
    m.id = "lines-" + std::to_string(n++);
    m.speaker_names = R"({"2":"Bea"})";
    add(m, {c.segment});
    EXPECT_EQ(content(m.id), c.line);
  }
  // Several segments: start order (none first), one line feed between lines.
  Meeting m;
  m.id = "joined";
  // Inserted out of order on purpose, so the expected text can come only from sorting by start
  // time.
  add(m, {{2.0, {}, {}, "two"}, {std::nullopt, {}, {}, "none", "t0"}, {1.0, {}, {}, "one"}});
  EXPECT_EQ(content("joined"), "t0 none\n[00:01] one\n[00:02] two");
}

// The length is the largest end time, counted from the start of the recording and not from the
// first segment: 10.0 to 3600.2 gives 3601 s, not 3591. Ends without a start count as well.
// Negative and infinite ends add nothing, which leaves start and end equal.
TEST_F(UploadArgsTest, DurationAndStart) {
  const struct {
    std::vector<Segment> segments;
    std::string started_at;
  } cases[] = {
      {{{10.0, 3600.2, {}, "x"}}, "2026-07-05T08:59:59Z"},  // 3601 s before 10:00:00
      {{{std::nullopt, std::nullopt, {}, "x"}}, "2026-07-05T10:00:00Z"},
      {{{std::nullopt, 60.0, {}, "x"}, {5.0, 20.0, {}, "y"}}, "2026-07-05T09:59:00Z"},  // untimed end counts
      {{{-50.0, -10.0, {}, "x"}}, "2026-07-05T10:00:00Z"},
      {{{0.0, std::numeric_limits<double>::infinity(), {}, "x"}}, "2026-07-05T10:00:00Z"},  // infinite: not a finite time
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started_at);
    Meeting m;
    m.id = "span-" + std::to_string(n++);
    add(m, c.segments);
    // Copied within the same statement, because the object that find() points into is a temporary.
    json::Value ref = *object(m.id, "transcript").find("meeting_ref");
    // member() returns JSON text, so the expected time needs its quotes.
    EXPECT_EQ(member(ref, "started_at"), "\"" + c.started_at + "\"");
    EXPECT_EQ(member(ref, "ended_at"), "\"2026-07-05T10:00:00Z\"");
  }
  // Beyond the dates the arithmetic holds.
  Meeting far;
  far.id = "far";
  // 1e14 seconds is about three million years. It is a finite number, so it is not skipped as
  // infinity is, but the resulting date cannot be represented.
  add(far, {{1.0, 1e14, {}, "x"}});
  EXPECT_EQ(text("far", "transcript"), "error: meeting times are out of range");
  Meeting huge;
  huge.id = "huge";
  // A start without an end is enough to cause the error. This value does not even fit a 64-bit
  // integer.
  add(huge, {{1e300, {}, {}, "x"}});
  EXPECT_EQ(text("huge", "transcript"), "error: meeting times are out of range");
}

// A "markdown" string with visible text is uploaded trimmed. In the other cases, such as a blank
// or numeric "markdown" or text that is not JSON, the stored result goes out unchanged, including
// its outer blanks. A result that is blank as a whole leaves nothing to upload.
TEST_F(UploadArgsTest, SummaryText) {
  const struct {
    std::optional<std::string> result;
    std::string uploaded;  // "nothing" when there is nothing to upload
  } cases[] = {
      {"{\"markdown\":\"  \\n# A\\n\\n \"}", "# A"},
      {R"({"markdown":"  "})", R"({"markdown":"  "})"},
      {R"({"other":"x"})", R"({"other":"x"})"},
      {R"({"markdown":7})", R"({"markdown":7})"},
      {"  plain text\n", "  plain text\n"},
      {" \n ", "nothing"},
      {std::nullopt, "nothing"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uploaded);
    Meeting m;
    m.id = "sum-" + std::to_string(n++);
    add(m);
    add_summary(m.id, c.result);
    if (c.uploaded == "nothing") {
      EXPECT_EQ(text(m.id, "summary"), "nothing");
    } else {
      EXPECT_EQ(content(m.id, "summary"), c.uploaded);
    }
  }
  // Having no summary row leads to the same outcome as a NULL result.
  Meeting none;
  none.id = "no-summary";
  add(none);
  EXPECT_EQ(text("no-summary", "summary"), "nothing");
  EXPECT_EQ(text("no-summary", "transcript"), "nothing");  // no segments
}

// Kinds are matched exactly, so "Transcript" is as unknown as "notes".
TEST_F(UploadArgsTest, UnknownKindsFailBeforeAnyQueryAndReadFailuresAreErrors) {
  Meeting m;
  add(m, {{1.0, 2.0, {}, "x"}});
  // With both tables gone, any read of them would report a read failure, so the "unsupported"
  // message proves that the kind is checked first. The meetings table stays because build() reads
  // it before anything else.
  exec("DROP TABLE transcripts; DROP TABLE summary_processes;");
  EXPECT_EQ(text("m1", "notes"), "error: unsupported artifact kind 'notes'");
  EXPECT_EQ(text("m1", "Transcript"), "error: unsupported artifact kind 'Transcript'");
  // rfind() with position 0 tests for a prefix; the rest of the message comes from the database.
  EXPECT_EQ(text("m1", "transcript").rfind("error: transcript read failed: ", 0), 0u) << text("m1", "transcript");
  EXPECT_EQ(text("m1", "summary").rfind("error: summary read failed: ", 0), 0u) << text("m1", "summary");
}

// Each field falls back by itself: the trimmed column first, then the trimmed payload value, and
// if neither is usable the key is left out. Numbers such as an event_id of 7 are not converted.
// The person has no fallback, so a blank column means no person_ids. A payload that cannot be
// parsed does not fail the build: the event column is still used.
TEST_F(UploadArgsTest, SnapshotFallbacks) {
  const struct {
    std::string name;
    Opt account_column, person_column, event_column, attendees_column;
    std::string payload;
    std::string account, person, event, participants;
  } cases[] = {
      {"column wins", "a1", "p1", "e1", R"([{"name":"Col"}])",
       R"({"account_id":"a2","event_id":"e2","attendees":[{"name":"Snap"}]})", R"("a1")", R"(["p1"])", R"("e1")",
       R"([{"name":"Col","source":"calendar"}])"},
      {"blank columns fall back", " ", " ", "  ", "not json",
       R"({"account_id":" a2 ","event_id":" e2 ","attendees":[{"name":"Snap"}]})", R"("a2")", "absent", R"("e2")",
       R"([{"name":"Snap","source":"calendar"}])"},
      {"blank snapshot values", {}, {}, {}, {}, R"({"account_id":"  ","event_id":7,"attendees":null})", "absent",
       "absent", "absent", "absent"},
      {"invalid payload", {}, {}, "e1", {}, R"({"account_id":"a2")", "absent", "absent", R"("e1")", "absent"},
      {"payload not an object", {}, {}, {}, {}, R"(["a"])", "absent", "absent", "absent", "absent"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.id = "snap-" + std::to_string(n++);
    m.account_id = c.account_column;
    m.person_id = c.person_column;
    m.event_id = c.event_column;
    m.attendees = c.attendees_column;
    add(m, {{1.0, 2.0, {}, "x"}});
    json::Value args = object(m.id, "transcript", c.payload);
    EXPECT_EQ(member(args, "account_id"), c.account);
    EXPECT_EQ(member(args, "person_ids"), c.person);
    // The event id sits inside meeting_ref, unlike the other fields checked here.
    EXPECT_EQ(member(*args.find("meeting_ref"), "event_id"), c.event);
    EXPECT_EQ(member(args, "participants"), c.participants);
  }
}

TEST_F(UploadArgsTest, ParticipantMerge) {
  const struct {
    std::string name;
    Opt event_id, attendees, confirmed;
    std::string participants;
  } cases[] = {
      {"no event id: no calendar participants", {}, R"([{"email":"a@x.io","name":"A"}])",
       R"([{"email":"b@x.io"}])", R"([{"email":"b@x.io","name":"b@x.io","source":"user"}])"},
      {"case and blanks", "e", R"([{"email":" A@X.io ","name":" A "}])",
       R"([{"email":"  a@x.IO ","name":"dup"},{"email":" B@X.io","name":" Bee "}])",
       R"([{"email":"A@X.io","name":"A","source":"calendar"},{"email":"b@x.io","name":"Bee","source":"user"}])"},
      {"duplicate confirmations", {}, {}, R"([{"email":"c@x.io","name":"C"},{"email":"C@x.io","name":"C2"}])",
       R"([{"email":"c@x.io","name":"C","source":"user"}])"},
      {"no at sign, blanks, odd entries", "e", R"([{"email":" ","name":" "},7,{"name":"Nameless"}])",
       R"([{"email":"nobody"},{"email":""},{"name":"x"},"a@b.c",{"email":"d@x.io","name":7}])",
       R"([{"name":"Nameless","source":"calendar"},{"email":"d@x.io","name":"d@x.io","source":"user"}])"},
      {"attendees not an array, confirmed not an array", "e", R"({"email":"a@x.io"})", R"({"email":"b@x.io"})",
       "absent"},
      {"invalid confirmed list", "e", {}, "[{", "absent"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m;
    m.id = "part-" + std::to_string(n++);
    m.event_id = c.event_id;
    m.attendees = c.attendees;
    m.participant_emails = c.confirmed;
    // The segment is there because a transcript without segments would give nothing to upload, and
    // so no participants to compare.
    add(m, {{1.0, 2.0, {}, "x"}});
    EXPECT_EQ(member(object(m.id, "transcript"), "participants"), c.participants);
  }
}

// Entries are filtered by type: "topic" is dropped while "meeting_action_item" is kept. When none
// remain, the key is left out instead of holding an empty list.
TEST_F(UploadArgsTest, InsightsOnlyOnTranscriptsWithQualifyingEntries) {
  Meeting others;
  others.id = "others";
  others.inferred_context = R"({"accepted_insights":[{"type":"topic","text":"a","evidence_quote":"b"}]})";
  add(others, {{1.0, 2.0, {}, "x"}});
  EXPECT_EQ(member(object("others", "transcript"), "insights"), "absent");
  Meeting kept;
  kept.id = "kept";
  kept.inferred_context =
      R"({"accepted_insights":[{"type":"meeting_action_item","text":"Send notes","evidence_quote":"I'll send"}]})";
  add(kept, {{1.0, 2.0, {}, "x"}});
  // Gives the summary push something to upload; otherwise the last check would have no arguments
  // to look at.
  add_summary("kept", "done");
  EXPECT_EQ(member(object("kept", "transcript"), "insights"),
            R"([{"evidence_quote":"I'll send","text":"Send notes","type":"meeting_action_item"}])");
  EXPECT_EQ(member(object("kept", "summary"), "insights"), "absent");
}

}  // namespace
}  // namespace quorvel::vorlis_sync
