/*
 * Exercises the queue of pending pushes against a real database, from enqueue through reschedule
 * and delete to the two queries on meetings and summaries. Times are passed in through the `_at`
 * calls, so backoff can be checked to the second. A push is first read into a QueuedPush and that
 * copy is later handed back, which lets a test hold on to an outdated one. Outcomes are read back
 * from the tables, from the captured log and from the process-wide wake signal, which has to be
 * drained before it is checked.
 */
#include "vorlis_sync/queue.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "json/json.h"
#include "vorlis_sync/sync_fixture.h"
#include "vorlis_sync/wake.h"

namespace quorvel::vorlis_sync {
namespace {

// Seconds since the epoch. A fixed start lets expected times be written as kT0 plus an offset
// instead of depending on the clock.
constexpr int64_t kT0 = 1'780'000'000;

class QueueTest : public testing::SyncFixture {
 protected:
  // Meeting and kind together pick out one row. A missing row records a failure but does not stop
  // the test; the default QueuedPush returned then makes later comparisons fail too.
  QueuedPush row(const std::string& meeting_id, const std::string& kind = "transcript") {
    auto conn = pool().acquire();
    auto found = (*conn)->query_one<QueuedPush>(
        "SELECT * FROM vorlis_sync_queue WHERE client_meeting_id = ? AND kind = ?", meeting_id, kind);
    EXPECT_TRUE(found) << (found ? "" : found.error().text());
    return found ? *found : QueuedPush{};
  }
  // Joining with '' turns the count into text, since query() reads its column as a string.
  std::string rows() { return query("SELECT COUNT(*) || '' FROM vorlis_sync_queue"); }
};

TEST_F(QueueTest, EnqueueTwiceKeepsIdAndCreatedAtAndResetsTheRest) {
  ASSERT_TRUE(enqueue_sync_push_at(pool(), "m1", "transcript", R"({"event_id":"a"})", kT0));
  const QueuedPush first = row("m1");
  EXPECT_TRUE(first.id.starts_with("wsq-"));
  // "wsq-" is 4 characters and a UUID in text form is 36, which makes 40.
  EXPECT_EQ(first.id.size(), 40u);
  // The version digit of a UUID sits at index 14, after 8 digits, a dash, 4 digits and another
  // dash; the 4 skips the prefix.
  EXPECT_EQ(first.id[4 + 14], '7') << "a time-ordered UUID: " << first.id;
  EXPECT_EQ(first.created_at, time::format_utc_whole_seconds(kT0));
  EXPECT_EQ(first.next_attempt_at, first.created_at);
  // Raises attempts to 1, so that the return to 0 after the second enqueue is a visible change.
  reschedule_sync_push_at(pool(), first, kT0);
  ASSERT_EQ(row("m1").attempts, 1);

  ASSERT_TRUE(enqueue_sync_push_at(pool(), "m1", "transcript", "{}", kT0 + 100));
  // Compares the whole row by position: id and created_at stay from the first enqueue, while
  // payload, attempts and next_attempt_at are replaced.
  EXPECT_EQ(row("m1"), (QueuedPush{first.id, "m1", "transcript", "{}", 0, time::format_utc_whole_seconds(kT0 + 100),
                                   first.created_at}));
  // Another kind for the same meeting gets a row and id of its own instead of replacing the
  // transcript push.
  ASSERT_TRUE(enqueue_sync_push_at(pool(), "m1", "summary", "{}", kT0 + 100));
  EXPECT_EQ(rows(), "2");
  EXPECT_NE(row("m1", "summary").id, first.id);
}

// The delay is 30 s doubled once per earlier failure: attempts 3 gives 30 * 8 = 240. Negative
// counts are treated as 0, and the doubling stops at 8, so 20 attempts still wait 7680 s. The
// meeting turns to "error" once the new count reaches 5, which is why 3 stays pending and 4 does
// not.
TEST_F(QueueTest, RescheduleBacksOffAndMarksErrorFromTheFifthFailure) {
  struct Case {
    int64_t attempts;
    int64_t delay;
    const char* state_after;
  };
  const std::vector<Case> cases = {{-3, 30, "pending"},   {0, 30, "pending"},   {3, 240, "pending"},
                                   {4, 480, "error"},     {7, 3840, "error"},   {8, 7680, "error"},
                                   {20, 7680, "error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    // Both tables are emptied because every case reuses the id m1 and must start from a meeting
    // marked "pending".
    exec("DELETE FROM meetings; DELETE FROM vorlis_sync_queue;");
    add_meeting("m1", std::nullopt, "pending");
    ASSERT_TRUE(enqueue_sync_push_at(pool(), "m1", "transcript", "{}", kT0));
    exec("UPDATE vorlis_sync_queue SET attempts = " + std::to_string(c.attempts));
    // The row is read after the UPDATE so that the copy passed in carries the count under test.
    // The 10 s offset shows that the delay runs from the time of the failure, not from the old
    // next_attempt_at.
    reschedule_sync_push_at(pool(), row("m1"), kT0 + 10);
    const QueuedPush after = row("m1");
    EXPECT_EQ(after.attempts, c.attempts + 1);
    EXPECT_EQ(after.next_attempt_at, time::format_utc_whole_seconds(kT0 + 10 + c.delay));
    EXPECT_EQ(query("SELECT vorlis_sync FROM meetings"), c.state_after);
  }
  // Never over opted_out.
  exec("UPDATE meetings SET vorlis_sync = 'opted_out'");
  // The last case left the row at 21 attempts, so this failure would mark an error if the meeting
  // had not opted out.
  reschedule_sync_push_at(pool(), row("m1"), kT0);
  EXPECT_EQ(query("SELECT vorlis_sync FROM meetings"), "opted_out");
}

// A sender may finish with a copy of a push that was queued again in the meantime. Rescheduling or
// deleting with that copy must leave the newer row alone, or the new payload would be delayed or
// lost.
TEST_F(QueueTest, RescheduleAndDeleteLeaveAPushQueuedAgainMeanwhile) {
  add_meeting("m1", std::nullopt, "pending");
  ASSERT_TRUE(enqueue_sync_push_at(pool(), "m1", "transcript", R"({"a":1})", kT0));
  // With 4 attempts, a reschedule that took effect would count as the fifth failure and set
  // "error". The later check for "pending" therefore shows that the meeting is left alone as well.
  exec("UPDATE vorlis_sync_queue SET attempts = 4");
  const QueuedPush read = row("m1");
  ASSERT_TRUE(enqueue_sync_push_at(pool(), "m1", "transcript", R"({"a":2})", kT0 + 5));
  reschedule_sync_push_at(pool(), read, kT0 + 5);
  delete_sync_push(pool(), read);
  const QueuedPush now = row("m1");
  EXPECT_EQ(now.attempts, 0);
  EXPECT_EQ(now.payload_json, R"({"a":2})");
  EXPECT_EQ(now.next_attempt_at, time::format_utc_whole_seconds(kT0 + 5));
  EXPECT_EQ(query("SELECT vorlis_sync FROM meetings"), "pending");
  // The row as it is now goes.
  delete_sync_push(pool(), now);
  EXPECT_EQ(rows(), "0");
  // Absent rows and meetings without rows are silent successes.
  delete_sync_push(pool(), now);
  clear_sync_pushes_for_meeting(pool(), "nobody");
  // Covers the whole test, so the two calls with the outdated copy must not have logged anything
  // either.
  EXPECT_EQ(sync_logs(), "");
}

TEST_F(QueueTest, FailuresAreLoggedWithTheRowOrMeeting) {
  ASSERT_TRUE(enqueue_sync_push_at(pool(), "m1", "transcript", "{}", kT0));
  // Has to be read before the table is dropped; the later calls need its id for their messages.
  const QueuedPush read = row("m1");
  exec("DROP TABLE vorlis_sync_queue");
  reschedule_sync_push(pool(), read);
  delete_sync_push(pool(), read);
  clear_sync_pushes_for_meeting(pool(), "m1");
  // Enqueue hands its failure back to the caller, unlike the three calls above, whose failures are
  // looked for in the log.
  EXPECT_FALSE(enqueue_sync_push(pool(), "m1", "summary", "{}"));
  const std::string logs = sync_logs();
  EXPECT_NE(logs.find("vorlis-sync: failed to reschedule queue row " + read.id + ": "), std::string::npos) << logs;
  EXPECT_NE(logs.find("vorlis-sync: failed to remove queue row " + read.id + ": "), std::string::npos);
  EXPECT_NE(logs.find("vorlis-sync: failed to clear queue rows for meeting m1: "), std::string::npos);
}

// The fifth failure's mark on the meeting is a write of its own; when it
// fails the push is still rescheduled, and the log says what was not stored.
TEST_F(QueueTest, AFailedErrorMarkOnTheMeetingIsLogged) {
  add_meeting("m1", std::nullopt, "pending");
  ASSERT_TRUE(enqueue_sync_push_at(pool(), "m1", "transcript", "{}", kT0));
  // Makes the next failure the fifth, the first one that writes to the meeting.
  exec("UPDATE vorlis_sync_queue SET attempts = 4");
  // The trigger fires only on updates of vorlis_sync, so the write to the queue row goes through
  // and just the mark is refused.
  exec(
      "CREATE TRIGGER refuse_mark BEFORE UPDATE OF vorlis_sync ON meetings BEGIN SELECT RAISE(ABORT, 'mark "
      "refused'); END");
  reschedule_sync_push_at(pool(), row("m1"), kT0);
  EXPECT_EQ(row("m1").attempts, 5);
  EXPECT_EQ(query("SELECT vorlis_sync FROM meetings"), "pending");
  const std::string logs = sync_logs();
  EXPECT_NE(logs.find("vorlis-sync: failed to record sync state for m1: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("mark refused"), std::string::npos) << logs;
}

TEST_F(QueueTest, SummaryPushOnlyForSentMeetingsAndWakesOnce) {
  struct Case {
    std::optional<std::string> state;  // none: no meeting row
    bool queued;
  };
  // The state has to match exactly: "Pending" with a capital or " pending" with a blank does not
  // count as sent.
  const std::vector<Case> cases = {{"pending", true}, {"synced", true},   {"error", true},     {std::nullopt, false},
                                   {"opted_out", false}, {"", false},     {"Pending", false},  {" pending", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state.value_or("<no row>"));
    exec("DELETE FROM meetings; DELETE FROM vorlis_sync_queue;");
    // With no state, no meeting is inserted at all; a meeting whose state is NULL is checked
    // separately after the loop.
    if (c.state) add_meeting("m1", std::nullopt, c.state);
    sync_wake().wait_for(std::chrono::milliseconds(0));  // no stale wake-up
    enqueue_summary_push(pool(), "m1");
    EXPECT_EQ(rows(), c.queued ? "1" : "0");
    EXPECT_EQ(sync_wake().pending(), c.queued);
  }
  exec("DELETE FROM meetings;");
  add_meeting("m2");  // never sent: NULL
  enqueue_summary_push(pool(), "m2");
  EXPECT_EQ(rows(), "0");

  // A failed queuing is logged and wakes nobody.
  exec("UPDATE meetings SET vorlis_sync = 'pending'; DROP TABLE vorlis_sync_queue;");
  sync_wake().wait_for(std::chrono::milliseconds(0));
  // m2 is now "pending", so the call gets past the state check and fails at the dropped queue
  // table.
  enqueue_summary_push(pool(), "m2");
  EXPECT_FALSE(sync_wake().pending());
  EXPECT_NE(sync_logs().find("vorlis-sync: failed to enqueue summary push for m2: "), std::string::npos);
  EXPECT_NE(sync_logs().find(" (a later save retries)"), std::string::npos);
}

TEST_F(QueueTest, SummaryResultNeedsNonBlankText) {
  add_meeting("m1");
  struct Case {
    std::optional<std::string> result;
    bool yes;
  };
  // Blank includes the ideographic space U+3000, not just ASCII whitespace. The text need not be
  // JSON: plain words count as a result.
  for (const Case& c : std::vector<Case>{{std::nullopt, false}, {" \t\n\u3000", false}, {"", false},
                                         {"plain words", true}, {R"({"markdown":"x"})", true}}) {
    exec("DELETE FROM summary_processes");
    auto conn = pool().acquire();
    auto done = (*conn)->execute("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
                                 "VALUES ('m1', 'completed', 'x', 'x', ?)",
                                 c.result);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(summary_result_for_meeting(pool(), "m1"), c.yes) << c.result.value_or("NULL");
  }
  // A meeting without a summary row gives the same answer as one with a NULL result.
  EXPECT_FALSE(summary_result_for_meeting(pool(), "other"));
}

TEST_F(QueueTest, SyncStateOfMeetingTrimsAndSortsKeys) {
  add_meeting("m1", std::nullopt, "");
  // There is no WHERE, so this must run while m1 is the only meeting.
  exec("UPDATE meetings SET vorlis_meeting_id = ''");
  add_meeting("m2", std::nullopt, "synced");
  exec("UPDATE meetings SET vorlis_meeting_id = 'srv-9' WHERE id = 'm2'");
  add_meeting("m3");
  auto text = [&](const std::string& id) {
    auto r = vorlis_sync_state_of_meeting(pool(), id);
    return r ? json::to_text(*r) : r.error();
  };
  // The id is trimmed of Unicode blanks too, here a no-break space. An empty vorlis_meeting_id
  // comes out as null, while an empty vorlis_sync stays an empty string.
  EXPECT_EQ(text(" \u00a0m1\t"), R"({"vorlis_meeting_id":null,"vorlis_sync":""})");
  EXPECT_EQ(text("m2"), R"({"vorlis_meeting_id":"srv-9","vorlis_sync":"synced"})");
  EXPECT_EQ(text("m3"), R"({"vorlis_meeting_id":null,"vorlis_sync":null})");
  EXPECT_EQ(text("nope"), "meeting not found");
  // Without the table the query itself fails, which must read differently from a meeting that does
  // not exist.
  exec("ALTER TABLE meetings RENAME TO meetings_old");
  EXPECT_TRUE(text("m1").starts_with("database error: ")) << text("m1");
}

}  // namespace
}  // namespace quorvel::vorlis_sync
