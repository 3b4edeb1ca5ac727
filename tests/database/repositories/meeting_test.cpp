/*
 * These tests run the meeting repository against a real migrated database that RepoTest opens
 * afresh for each test. Rows go in through save_meeting_transcripts, or through raw SQL where a
 * test needs rows in further tables, and are then read back through the repository calls or a
 * direct scalar query. A direct query shows what is stored, apart from what the repository
 * reports. Beyond plain reads and writes the tests pin down blank ids, rollback of a failed
 * delete, stable paging, and the query plans that decide both speed and row order.
 */
#include "database/repositories/meeting.h"

#include <set>

#include "base/log.h"
#include "database/repositories/repo_fixture.h"
#include "database/repositories/transcript.h"
#include "support/log_expect.h"

namespace quorvel::database {
namespace {

using quorvel::database::testing::RepoTest;

// Builds a segment whose timing is either whole or absent. With a start of 0.5 the next two values
// become 1.5 and 1.0; with nullopt all three stay empty, which gives a row that has no start time
// to sort by.
api::TranscriptSegment segment(std::string text, std::optional<double> start, std::optional<std::string> speaker = {}) {
  // The id passed in is not kept: a saved row reads back with a generated id that starts with
  // "transcript-".
  return {"ignored", std::move(text), "00:00:01", start, start ? std::optional<double>(*start + 1) : std::nullopt,
          start ? std::optional<double>(1.0) : std::nullopt, std::move(speaker)};
}

class MeetingRepoTest : public RepoTest {
 protected:
  // Saves under a fixed folder path and returns the id the repository settled on. A failed save
  // marks the test as failed but does not stop it, and the caller then gets an empty string.
  std::string save(std::optional<std::string> id, std::vector<api::TranscriptSegment> segments,
                   std::string title = "Weekly") {
    auto saved = save_meeting_transcripts(pool(), title, segments, std::string("/rec/m1"), id);
    EXPECT_TRUE(saved.has_value()) << saved.error().text();
    return saved ? *saved : "";
  }
};

TEST_F(MeetingRepoTest, SavedMeetingReadsBackWithItsSegments) {
  // The blanks around the id are trimmed before it is stored, so every later lookup uses "abc".
  const std::string id = save(std::string("  abc  "), {segment("hello", 0.5, "mic"), segment("world", std::nullopt)});
  EXPECT_EQ(id, "abc");

  auto details = get_meeting_with_transcripts(pool(), "abc");
  ASSERT_TRUE(details.has_value()) << details.error().text();
  EXPECT_EQ(details->title, "Weekly");
  // Both times must be equal on a new meeting, and both carry an explicit UTC offset. Later
  // updates write updated_at in another form, so the two columns cannot be compared as text after
  // an edit.
  EXPECT_EQ(details->created_at, details->updated_at);
  EXPECT_TRUE(details->created_at.ends_with("+00:00"));
  ASSERT_EQ(details->transcripts.size(), 2u);
  EXPECT_EQ(details->transcripts[0].text, "hello");
  EXPECT_TRUE(details->transcripts[0].id.starts_with("transcript-"));
  EXPECT_EQ(details->transcripts[0].speaker, "mic");
  EXPECT_EQ(details->transcripts[1].audio_start_time, std::nullopt);

  // A repeated save changes nothing and answers the same id.
  EXPECT_EQ(save(std::string("abc"), {segment("again", 1.0)}, "Other"), "abc");
  // The second save came with another title and one segment. The first title and the count of two
  // show that it neither overwrote the meeting nor added rows.
  auto again = get_meeting_with_transcripts(pool(), "abc");
  EXPECT_EQ(again->title, "Weekly");
  EXPECT_EQ(again->transcripts.size(), 2u);

  auto metadata = get_meeting_metadata(pool(), "abc");
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ((*metadata)->folder_path, "/rec/m1");
}

TEST_F(MeetingRepoTest, GeneratedIdsAndUnknownMeetings) {
  // A blank id counts as no id, so one is generated instead of the call being refused. An empty
  // segment list is accepted as well.
  const std::string id = save(std::string(" "), {});
  EXPECT_TRUE(id.starts_with("meeting-"));
  // The prefix "meeting-" has 8 characters and a UUID in text form has 36, which makes 44.
  EXPECT_EQ(id.size(), 44u);
  // In a UUID's text form the version digit is at index 14, after 8 digits, a dash, 4 digits and a
  // dash. Behind the 8-character prefix that is index 22.
  EXPECT_EQ(id[8 + 14], '7') << "a time-ordered UUID: " << id;
  auto empty = get_meeting_with_transcripts(pool(), id);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->transcripts.empty());

  // Segment ids are time-ordered too.
  save(std::string("m2"), {segment("one", 0.0)});
  auto saved = get_meeting_with_transcripts(pool(), "m2");
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->transcripts.size(), 1u);
  const std::string segment_id = saved->transcripts[0].id;
  // Here the prefix "transcript-" has 11 characters, so the length is 47 and the version digit is
  // at index 25.
  EXPECT_EQ(segment_id.size(), 11u + 36u);
  EXPECT_EQ(segment_id[11 + 14], '7') << segment_id;

  auto missing = get_meeting_with_transcripts(pool(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DbError::Kind::RowNotFound);
  // The two readers treat an unknown id differently: the full read fails with RowNotFound, while
  // the metadata read succeeds with an empty optional. Callers must check for each in its own way.
  EXPECT_EQ(get_meeting_metadata(pool(), "nope").value(), std::nullopt);
}

TEST_F(MeetingRepoTest, BlankIdsFailBeforeAnyStatement) {
  // The last id holds an ideographic space and a tab, so the blank check has to know Unicode white
  // space and not only ASCII.
  for (std::string_view id : {"", "   ", "\u3000\t"}) {
    const std::string expected = "encountered unexpected or invalid data: meeting_id cannot be empty";
    EXPECT_EQ(delete_meeting_records(pool(), id).error().text(), expected);
    EXPECT_EQ(get_meeting_metadata(pool(), id).error().text(), expected);
    EXPECT_EQ(get_meeting_with_transcripts(pool(), id).error().text(), expected);
    EXPECT_EQ(get_meeting_transcripts_page(pool(), id, 10, 0).error().text(), expected);
    EXPECT_EQ(update_meeting_title(pool(), id, "t").error().text(), expected);
    EXPECT_EQ(load_meeting_speaker_names(pool(), id).error().text(), expected);
    EXPECT_EQ(store_meeting_speaker_names(pool(), id, "{}").error().text(), expected);
    EXPECT_EQ(record_meeting_consent(pool(), id, true).error().text(), expected);
  }
}

TEST_F(MeetingRepoTest, DeleteRemovesEverythingOnceAndLogsTheSecondTime) {
  save(std::string("m1"), {segment("a", 1.0)});
  // These rows give the delete something to remove in the other two tables that refer to the
  // meeting.
  sql("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) "
      "VALUES ('m1', 't', 'm', 'n', 'x');"
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'done', 'x', 'x');");
  log::ScopedCapture logs;
  EXPECT_EQ(delete_meeting_records(pool(), "m1").value(), true);
  // Counts cannot be negative, so a sum of 0 proves that each of the four tables is empty.
  EXPECT_EQ(scalar<int64_t>("SELECT (SELECT COUNT(*) FROM meetings) + (SELECT COUNT(*) FROM transcripts) + "
                            "(SELECT COUNT(*) FROM transcript_chunks) + (SELECT COUNT(*) FROM summary_processes)"),
            0);
  // Deleting a meeting that is gone is not an error: the call answers false and leaves a log line.
  EXPECT_EQ(delete_meeting_records(pool(), "m1").value(), false);
  EXPECT_TRUE(logged(logs, "Meeting m1 not found for deletion"));
}

TEST_F(MeetingRepoTest, FailedDeleteLeavesEveryRow) {
  save(std::string("m1"), {segment("a", 1.0)});
  // The trigger makes the delete fail at the transcripts table. In SQLite, RAISE(ABORT) undoes
  // only the current statement and leaves the transaction open, so rows already deleted from other
  // tables come back only if the repository rolls back.
  sql("INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) "
      "VALUES ('m1', 't', 'm', 'n', 'x');"
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'done', 'x', 'x');"
      "CREATE TRIGGER refuse BEFORE DELETE ON transcripts BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  log::ScopedCapture logs;
  auto deleted = delete_meeting_records(pool(), "m1");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_NE(deleted.error().text().find("refused"), std::string::npos);
  EXPECT_TRUE(logged(logs, "Failed to delete meeting m1: "));
  // One row left in each table shows that the delete is all or nothing, whatever order the tables
  // are taken in.
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM transcript_chunks"), 1);
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM summary_processes"), 1);
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM meetings"), 1);
}

TEST_F(MeetingRepoTest, PagesNeitherRepeatNorSkipEqualStartTimes) {
  std::vector<api::TranscriptSegment> segments;
  // s0 to s4 share the start 2.0, while s5 and s6 share 1.0 although they are saved last. The ties
  // cross page borders, where an order by start time alone could repeat or lose a row.
  for (int i = 0; i < 7; ++i) segments.push_back(segment("s" + std::to_string(i), i < 5 ? 2.0 : 1.0));
  save(std::string("m1"), segments);
  std::vector<std::string> seen;
  // Offsets 0, 2, 4 and 6 give pages of 2, 2, 2 and 1 rows. The total stays 7 on each page because
  // it counts the whole meeting.
  for (int64_t offset = 0; offset < 7; offset += 2) {
    auto page = get_meeting_transcripts_page(pool(), "m1", 2, offset);
    ASSERT_TRUE(page.has_value()) << page.error().text();
    EXPECT_EQ(page->total_count, 7u);
    for (const auto& row : page->rows) seen.push_back(row.transcript);
  }
  // The earlier start comes first, and equal starts keep the order in which they were saved.
  EXPECT_EQ(seen, (std::vector<std::string>{"s5", "s6", "s0", "s1", "s2", "s3", "s4"}));
}

TEST_F(MeetingRepoTest, UpdatesAnswerWhetherARowChanged) {
  save(std::string("m1"), {});
  EXPECT_EQ(update_meeting_title(pool(), "m1", "Renamed").value(), true);
  EXPECT_EQ(update_meeting_title(pool(), "m2", "Renamed").value(), false);
  EXPECT_EQ(scalar<std::string>("SELECT title FROM meetings WHERE id = 'm1'"), "Renamed");
  // Later updates write the naive form.
  EXPECT_EQ(scalar<std::string>("SELECT updated_at FROM meetings").find('+'), std::string::npos);

  // The result holds two optionals. The outer one is empty when the meeting does not exist; the
  // inner one is empty when the meeting exists but has no names stored.
  EXPECT_EQ(load_meeting_speaker_names(pool(), "m2").value(), std::nullopt);
  EXPECT_EQ(load_meeting_speaker_names(pool(), "m1").value(), std::make_optional(std::optional<std::string>()));
  EXPECT_EQ(store_meeting_speaker_names(pool(), "m1", R"({"a":"Ann"})").value(), true);
  EXPECT_EQ(load_meeting_speaker_names(pool(), "m1").value().value(), R"({"a":"Ann"})");

  EXPECT_EQ(record_meeting_consent(pool(), "m1", true).value(), true);
  // The flag and its time change together: consent sets both, and withdrawing it clears the time
  // again. Testing both in one expression catches a half-done update.
  EXPECT_EQ(scalar<int64_t>("SELECT consent_ack_at IS NOT NULL AND consent_ack = 1 FROM meetings"), 1);
  EXPECT_EQ(record_meeting_consent(pool(), "m1", false).value(), true);
  EXPECT_EQ(scalar<int64_t>("SELECT consent_ack_at IS NULL AND consent_ack = 0 FROM meetings"), 1);
  EXPECT_EQ(record_meeting_consent(pool(), "zz", true).value(), false);

  ASSERT_TRUE(update_meeting_name(pool(), "m1", "From summary").has_value());
  EXPECT_EQ(scalar<std::string>("SELECT title FROM meetings WHERE id = 'm1'"), "From summary");
}

TEST_F(MeetingRepoTest, EveryOpenMakesTheSpeedIndexOutsideTheMigrationHistory) {
  const std::string has_index =
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'quorvel_transcripts_meeting_start'";
  // Joins the number of applied migrations to their versions, so an added or removed history row
  // changes the text.
  const std::string history = "SELECT COUNT(*) || group_concat(version) FROM _schema_migrations";
  EXPECT_EQ(scalar<int64_t>(has_index), 1);
  const std::string migrated = scalar<std::string>(history);
  // Dropping the index and opening the same folder again shows that opening creates it, not a
  // migration, which would run only once.
  sql("DROP INDEX quorvel_transcripts_meeting_start");
  manager_->checkpoint_and_close();
  // The old manager must be gone before SetUp opens the same database files again.
  manager_.reset();
  SetUp();
  EXPECT_EQ(scalar<int64_t>(has_index), 1);
  EXPECT_EQ(scalar<std::string>(history), migrated);
}

TEST_F(MeetingRepoTest, AMeetingReadsInStorageOrderAndPagesUseTheIndex) {
  // The start times are out of order on purpose: the full read keeps the saved order, unlike the
  // paged read, which sorts by start time.
  save(std::string("m1"), {segment("third", 3.0), segment("first", 1.0), segment("none", std::nullopt)});
  auto details = get_meeting_with_transcripts(pool(), "m1");
  ASSERT_TRUE(details.has_value());
  std::vector<std::string> texts;
  for (const auto& t : details->transcripts) texts.push_back(t.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"third", "first", "none"}));

  struct PlanRow {
    std::string detail;
    static DbResult<PlanRow> from_row(const Row& row) { return PlanRow{TRY(row.get<std::string>("detail"))}; }
  };
  // Returns the steps of a query plan joined by semicolons. The "x" only fills the statement's
  // parameter, since EXPLAIN QUERY PLAN does not run the query.
  auto plan = [&](std::string_view statement) {
    auto conn = pool().acquire();
    auto rows = (*conn)->query_all<PlanRow>("EXPLAIN QUERY PLAN " + std::string(statement), "x");
    std::string out;
    for (const auto& row : rows.value()) out += row.detail + ";";
    return out;
  };
  // The absence of a separate sort step matters as much as the index name: the index already
  // yields rows by start time and then rowid. The wording is SQLite's own and may change with its
  // release.
  EXPECT_EQ(plan("SELECT * FROM transcripts WHERE meeting_id = ? ORDER BY audio_start_time ASC, rowid ASC"),
            "SEARCH transcripts USING INDEX quorvel_transcripts_meeting_start (meeting_id=?);");
  // COVERING means that the count is answered from the index without reading the table rows.
  EXPECT_EQ(plan("SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?"),
            "SEARCH transcripts USING COVERING INDEX quorvel_transcripts_meeting_start (meeting_id=?);");
  // The search keeps its plan, and so its order: transcripts in rowid order.
  EXPECT_EQ(plan(kSearchTranscriptsSql), "SCAN t;SEARCH m USING INDEX sqlite_autoindex_meetings_1 (id=?);");
}

TEST_F(MeetingRepoTest, SearchFindsSegmentsIgnoringCase) {
  save(std::string("m1"), {segment("The MEETING starts", 1.0), segment("nothing here", 2.0)});
  auto hits = search_transcripts(pool(), "meeting");
  ASSERT_TRUE(hits.has_value()) << hits.error().text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "m1");
  EXPECT_EQ((*hits)[0].matchContext, "The MEETING starts");
  // A blank query gives an empty list, not every transcript.
  EXPECT_TRUE(search_transcripts(pool(), "  ").value().empty());
}

}  // namespace
}  // namespace quorvel::database
