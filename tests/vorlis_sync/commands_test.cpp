// The sync panel's commands through the dispatcher on a real meeting
// database: enqueue, sync state and opt-out.
#include "vorlis_sync/commands.h"

#include <chrono>

#include <gtest/gtest.h>

#include "json/json.h"
#include "sync_fixture.h"
#include "vorlis_sync/wake.h"

namespace quorvel::vorlis_sync {
namespace {

using namespace std::chrono_literals;
using shell::testing::err;
using shell::testing::ok;

// Commands run through the dispatcher, and each test then looks at the traces they leave: the
// meeting's row, its rows in the push queue, the wake for the worker and the warnings in the log.
// A refusal is proved by the absence of those traces as much as by its reply.
class SyncCommandsTest : public testing::SyncFixture {
 protected:
  // The wake is shared by the whole process. A wake left over from an earlier test is used up
  // here, or woken() could report it as this test's own.
  SyncCommandsTest() { (void)sync_wake().wait_for(0ms); }

  // The name is pasted into the statement as SQL, so callers can pass an expression that joins
  // several columns. In SQLite one null makes the whole joined text null, which is why columns
  // that may be unset are wrapped in COALESCE.
  std::string column(const std::string& id, const std::string& name) {
    return query("SELECT " + name + " FROM meetings WHERE id = '" + id + "'");
  }
  // The meeting's pushes as "kind payload" lines, by kind.
  std::string pushes(const std::string& id) {
    // Reads the queue by the client's meeting id alone, so it also works for an id without a row
    // in meetings. No pushes give an empty string.
    auto conn = pool().acquire();
    auto rows = (*conn)->query_all<std::string>(
        "SELECT kind || ' ' || payload_json FROM vorlis_sync_queue WHERE client_meeting_id = ? ORDER BY kind", id);
    std::string out;
    for (const auto& r : rows.value()) out += r + "\n";
    return out;
  }
  // The assertion needs a void function and leaves only this helper when it fails; the test itself
  // runs on.
  void add_summary(const std::string& id, const std::optional<std::string>& result) {
    auto conn = pool().acquire();
    ASSERT_TRUE((*conn)->execute("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
                                 "VALUES (?, 'completed', '2026-01-01', '2026-01-01', ?)",
                                 id, result));
  }
  // Makes the queue refuse pushes of one kind.
  void refuse_pushes(const std::string& kind) {
    // The trigger aborts the insert with a fixed message, so the error texts in the tests can be
    // exact. Pushes of other kinds still go in. The kind is part of the trigger's name, by which a
    // test can drop it again.
    exec("CREATE TRIGGER refuse_" + kind + " BEFORE INSERT ON vorlis_sync_queue WHEN NEW.kind = '" + kind +
         "' BEGIN SELECT RAISE(ABORT, 'queue refused'); END;");
  }
  // Looks without waiting and uses the wake up, so each call answers for the time since the last
  // one.
  bool woken() { return sync_wake().wait_for(0ms); }
  shell::testing::Reply enqueue(const std::string& args) { return call("vorlis_sync_enqueue_meeting", args); }
};

TEST_F(SyncCommandsTest, EnqueueStoresTheCleanLinksAndQueuesTheSnapshot) {
  add_meeting("m1");
  // The ideographic space after the id and the no-break space before the account must go too, so
  // trimming covers more than ASCII blanks. Of the attendees, the first loses its unknown field,
  // the second its numeric email and the third its textual self flag. The blank one and the four
  // entries that are no objects are dropped whole.
  EXPECT_EQ(enqueue("{\"meetingId\":\" m1\u3000\",\"eventId\":\" ev-1 \",\"accountId\":\"\u00a0acc-1\","
                    "\"accountName\":\" Acme \",\"personId\":\"p-1\",\"personName\":\" Pat \",\"attendees\":["
                    R"({"self":true,"name":" Ann ","email":" ann@x.io ","extra":1},)"
                    R"({"email":7,"name":"Bob"},)"
                    R"({"email":"cy@x.io","self":"true"},)"
                    R"({"email":" ","name":""},"text",3,null,[1]]})"),
            ok(R"({"queued":true})"));
  // Fields come out in alphabetical order whatever the input order. The same text is expected in
  // the meeting's row and in the payload.
  const std::string stored = R"([{"email":"ann@x.io","name":"Ann","self":true},{"name":"Bob"},{"email":"cy@x.io"}])";
  EXPECT_EQ(column("m1", "vorlis_sync"), "pending");
  EXPECT_EQ(column("m1", "vorlis_attendees"), stored);
  EXPECT_EQ(column("m1", "vorlis_event_id || '|' || vorlis_account_id || '|' || vorlis_account_name || '|' || "
                         "vorlis_person_id || '|' || vorlis_person_name"),
            "ev-1|acc-1|Acme|p-1|Pat");
  // The payload takes the account id, the attendees and the event id; the account name and the
  // person are kept on the row only.
  EXPECT_EQ(pushes("m1"), "transcript {\"account_id\":\"acc-1\",\"attendees\":" + stored + ",\"event_id\":\"ev-1\"}\n");
  EXPECT_TRUE(woken());
  EXPECT_EQ(sync_logs(), "");
}

TEST_F(SyncCommandsTest, AbsentBlankOrEmptyLinksKeepWhatIsStored) {
  add_meeting("m1");
  ASSERT_EQ(enqueue(R"({"meetingId":"m1","accountId":"a1","eventId":"e1","attendees":[{"name":"Ann"}]})"),
            ok(R"({"queued":true})"));
  // Only the account is given, so the event and the attendees from the first call must stay.
  ASSERT_EQ(enqueue(R"({"meetingId":"m1","accountId":"a2"})"), ok(R"({"queued":true})"));
  EXPECT_EQ(column("m1", "vorlis_account_id"), "a2");
  // Blank texts, null and all-dropped or empty attendee lists count as absent.
  for (const char* attendees : {"null", "[]", R"([{"email":" "},{"self":true},"x"])"}) {
    SCOPED_TRACE(attendees);
    ASSERT_EQ(enqueue(std::string(R"({"meetingId":"m1","eventId":"  ","accountName":"\t","attendees":)") +
                      attendees + "}"),
              ok(R"({"queued":true})"));
    // The row still holds a2 from the second call and e1 with Ann from the first.
    EXPECT_EQ(column("m1", "vorlis_account_id || '|' || vorlis_event_id || '|' || vorlis_attendees"),
              R"(a2|e1|[{"name":"Ann"}])");
    EXPECT_EQ(column("m1", "vorlis_account_name"), "NULL");
    // The payload describes this call alone: it holds nulls although the row has values. One line
    // also shows that a new transcript push replaces the queued one.
    EXPECT_EQ(pushes("m1"), "transcript {\"account_id\":null,\"attendees\":null,\"event_id\":null}\n");
  }
}

TEST_F(SyncCommandsTest, EveryEarlierStateButOptedOutBecomesPending) {
  // The empty text is a state of its own, apart from null, and is sent like the others.
  for (const char* state : {"synced", "error", "pending", ""}) {
    SCOPED_TRACE(state);
    add_meeting(std::string("m-") + state, std::nullopt, state);
    // A push with an outdated payload is waiting already. It must be replaced, not joined by a
    // second transcript row.
    ASSERT_TRUE(enqueue_sync_push(pool(), std::string("m-") + state, "transcript", "old"));
    EXPECT_EQ(enqueue(std::string(R"({"meetingId":"m-)") + state + "\"}"), ok(R"({"queued":true})"));
    EXPECT_EQ(column(std::string("m-") + state, "vorlis_sync"), "pending");
    EXPECT_EQ(pushes(std::string("m-") + state),
              "transcript {\"account_id\":null,\"attendees\":null,\"event_id\":null}\n");
  }
}

TEST_F(SyncCommandsTest, OptedOutIsRefusedBeforeTheArgumentsAreLookedAt) {
  add_meeting("m1", std::nullopt, "opted_out");
  // The attendees would be refused on their own, so this reply shows that the stored state is
  // checked first. The valid account must not reach the row either.
  EXPECT_EQ(enqueue(R"({"meetingId":"m1","attendees":"x","accountId":"a1"})"),
            ok(R"({"queued":false,"reason":"opted_out"})"));
  EXPECT_EQ(column("m1", "vorlis_sync || '|' || COALESCE(vorlis_account_id, 'none')"), "opted_out|none");
  EXPECT_EQ(pushes("m1"), "");
  EXPECT_FALSE(woken());
}

TEST_F(SyncCommandsTest, BadInputIsRefusedWithNothingWritten) {
  add_meeting("m1", std::nullopt, "synced");
  struct Case {
    std::string args;
    shell::testing::Reply reply;
  };
  // The first case pairs bad attendees with a good account: the account must not be stored, so the
  // arguments have to be checked before anything is written. The blank id consists of a space and
  // an em space.
  const std::vector<Case> cases = {
      {R"({"meetingId":"m1","attendees":"x","accountId":"a1"})", err("attendees must be an array")},
      {R"({"meetingId":"m1","attendees":5})", err("attendees must be an array")},
      {R"({"meetingId":"m1","attendees":{"email":"a@b"}})", err("attendees must be an array")},
      {"{\"meetingId\":\" \u2003\"}", err("meeting_id cannot be empty")},
      {R"({"meetingId":"nope"})", err("meeting not found: nope")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(enqueue(c.args), c.reply);
  }
  // A link of the wrong type must fail as well; its message is not compared.
  EXPECT_EQ(enqueue(R"({"meetingId":"m1","eventId":3})").ok, false);
  // The meeting stays synced, where an accepted enqueue would have made it pending.
  EXPECT_EQ(column("m1", "vorlis_sync || '|' || COALESCE(vorlis_account_id, 'none')"), "synced|none");
  EXPECT_EQ(pushes("m1"), "");
  EXPECT_FALSE(woken());
}

TEST_F(SyncCommandsTest, ASummaryAddsItsPushAndItsFailureOnlyWarns) {
  add_meeting("none");
  add_meeting("blank");
  // A summary of nothing but whitespace counts as none and adds no push.
  add_summary("blank", " \n");
  add_meeting("done");
  add_summary("done", "# Notes");
  EXPECT_EQ(enqueue(R"({"meetingId":"none"})"), ok(R"({"queued":true})"));
  EXPECT_EQ(enqueue(R"({"meetingId":"blank"})"), ok(R"({"queued":true})"));
  EXPECT_EQ(enqueue(R"({"meetingId":"done"})"), ok(R"({"queued":true})"));
  const std::string transcript_only = "transcript {\"account_id\":null,\"attendees\":null,\"event_id\":null}\n";
  EXPECT_EQ(pushes("none"), transcript_only);
  EXPECT_EQ(pushes("blank"), transcript_only);
  EXPECT_EQ(pushes("done"), "summary {}\ntranscript {\"account_id\":null,\"attendees\":null,\"event_id\":null}\n");

  // The summary push from the first round has to go, or it would be taken for one the trigger let
  // through.
  exec("DELETE FROM vorlis_sync_queue");
  refuse_pushes("summary");
  (void)woken();
  // The wake of the first round was used up just above, so the one expected below can come only
  // from this call.
  EXPECT_EQ(enqueue(R"({"meetingId":"done"})"), ok(R"({"queued":true})"));
  EXPECT_EQ(pushes("done"), "transcript {\"account_id\":null,\"attendees\":null,\"event_id\":null}\n");
  EXPECT_TRUE(woken());
  // SQLite reports an abort raised by a trigger as 1811, its constraint code 19 plus 7 times 256.
  EXPECT_EQ(sync_logs(), "vorlis-sync: summary enqueue alongside transcript failed for done: error returned from database: (code: 1811) queue refused\n");
}

TEST_F(SyncCommandsTest, AFailedTranscriptPushLeavesThePendingRowAndNoWake) {
  add_meeting("m1");
  refuse_pushes("transcript");
  EXPECT_EQ(enqueue(R"({"meetingId":"m1","accountId":"a1"})"), err("failed to enqueue push: error returned from database: (code: 1811) queue refused"));
  // The row is written before the push and is not taken back when the push fails, so the meeting
  // stays pending with the new account.
  EXPECT_EQ(column("m1", "vorlis_sync || '|' || vorlis_account_id"), "pending|a1");
  EXPECT_FALSE(woken());
  // Opting in goes through the same transcript push and must fail with the same text, again
  // without a wake.
  EXPECT_EQ(call("vorlis_sync_set_opt_out", R"({"meetingId":"m1","optedOut":false})"),
            err("failed to enqueue push: error returned from database: (code: 1811) queue refused"));
  EXPECT_FALSE(woken());
}

// An opt-out between the enqueue's state check and its update wins.
TEST_F(SyncCommandsTest, AnOptOutDuringTheEnqueueIsNeverOverwritten) {
  add_meeting("m1", std::nullopt, "synced");
  add_meeting("m2", std::nullopt, "synced");
  // The callback runs after the state check and before the update, so the opt-out lands exactly in
  // that gap. Called directly, because the command itself has no such hook in its arguments.
  auto opted_out = enqueue_meeting_sync(pool(), {.meeting_id = "m1", .account_id = "a1"}, [&] {
    ASSERT_EQ(call("vorlis_sync_set_opt_out", R"({"meetingId":"m1","optedOut":true})").ok, true);
  });
  ASSERT_TRUE(opted_out) << opted_out.error();
  // The reply matches that of an early refusal; a caller cannot tell that the opt-out came in
  // between.
  EXPECT_EQ(json::to_text(*opted_out), R"({"queued":false,"reason":"opted_out"})");
  EXPECT_EQ(column("m1", "vorlis_sync || '|' || COALESCE(vorlis_account_id, 'none')"), "opted_out|none");
  EXPECT_EQ(pushes("m1"), "");
  EXPECT_FALSE(woken());

  // Here the update finds no row at all. That must be told apart from an opt-out and reported as a
  // missing meeting.
  auto gone = enqueue_meeting_sync(pool(), {.meeting_id = "m2"}, [&] { exec("DELETE FROM meetings WHERE id = 'm2'"); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "meeting not found: m2");
  EXPECT_EQ(pushes("m2"), "");
}

TEST_F(SyncCommandsTest, GetMeetingAnswersTheStoredState) {
  add_meeting("new");
  add_meeting("empty", std::nullopt, "");
  // An empty cloud id is answered as null, while an empty sync state is answered as it is stored.
  exec("UPDATE meetings SET vorlis_meeting_id = '' WHERE id = 'empty'");
  add_meeting("synced", std::nullopt, "synced");
  exec("UPDATE meetings SET vorlis_meeting_id = 'vm-1' WHERE id = 'synced'");
  struct Case {
    std::string id;
    shell::testing::Reply reply;
  };
  // The doubled backslash leaves a JSON escape in the arguments, so the id arrives with a real
  // line break and is trimmed. A blank id is answered like an unknown one here, unlike in the
  // enqueue and opt-out commands, which name the empty id.
  const std::vector<Case> cases = {
      {"new", ok(R"({"vorlis_meeting_id":null,"vorlis_sync":null})")},
      {"empty", ok(R"({"vorlis_meeting_id":null,"vorlis_sync":""})")},
      {" synced\\n", ok(R"({"vorlis_meeting_id":"vm-1","vorlis_sync":"synced"})")},
      {"  ", err("meeting not found")},
      {"nope", err("meeting not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(call("vorlis_sync_get_meeting", R"({"meetingId":")" + c.id + "\"}"), c.reply);
  }
}

TEST_F(SyncCommandsTest, OptOutTwiceThenBackIn) {
  add_meeting("m1", std::nullopt, "synced");
  exec("UPDATE meetings SET vorlis_meeting_id = 'vm-1', vorlis_account_id = 'a1' WHERE id = 'm1'");
  ASSERT_TRUE(enqueue_sync_push(pool(), "m1", "transcript", R"({"account_id":"a1"})"));
  ASSERT_TRUE(enqueue_sync_push(pool(), "m1", "summary", "{}"));
  // This push belongs to another id and must outlive the opt-out of m1.
  ASSERT_TRUE(enqueue_sync_push(pool(), "other", "summary", "{}"));
  const std::string opt_out = R"({"meetingId":" m1 ","optedOut":true})";
  // The second round finds the meeting opted out and its queue empty, and must give the same
  // answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("vorlis_sync_set_opt_out", opt_out), ok(R"({"vorlis_meeting_id":"vm-1","vorlis_sync":"opted_out"})"));
    EXPECT_EQ(pushes("m1"), "");
  }
  EXPECT_EQ(pushes("other"), "summary {}\n");
  EXPECT_FALSE(woken());

  // Back in without a summary: the transcript push only, empty payload.
  EXPECT_EQ(call("vorlis_sync_set_opt_out", R"({"meetingId":"m1","optedOut":false})"),
            ok(R"({"vorlis_meeting_id":"vm-1","vorlis_sync":"pending"})"));
  EXPECT_EQ(pushes("m1"), "transcript {}\n");
  // Opting out and back in leaves the account on the row, although the new payload does not
  // mention it.
  EXPECT_EQ(column("m1", "vorlis_account_id"), "a1");
  EXPECT_TRUE(woken());

  // With a summary whose push fails: still answered, with a warning.
  add_summary("m1", "notes");
  refuse_pushes("summary");
  // The summary is refused but the transcript push succeeds, so the command still answers with the
  // new state.
  EXPECT_EQ(call("vorlis_sync_set_opt_out", R"({"meetingId":"m1","optedOut":false})"),
            ok(R"({"vorlis_meeting_id":"vm-1","vorlis_sync":"pending"})"));
  EXPECT_EQ(sync_logs(), "vorlis-sync: summary enqueue alongside transcript failed for m1: error returned from database: (code: 1811) queue refused\n");
  // With the trigger gone the next opt-in can queue both pushes; the transcript is still there
  // once, not twice.
  exec("DROP TRIGGER refuse_summary");
  EXPECT_EQ(call("vorlis_sync_set_opt_out", R"({"meetingId":"m1","optedOut":false})").ok, true);
  EXPECT_EQ(pushes("m1"), "summary {}\ntranscript {}\n");
}

TEST_F(SyncCommandsTest, OptOutRefusals) {
  // The queue accepts a push for an id that has no meeting. The refused opt-out below must leave
  // this row alone, so an unknown meeting does not clear anything.
  ASSERT_TRUE(enqueue_sync_push(pool(), "nope", "transcript", "{}"));
  EXPECT_EQ(call("vorlis_sync_set_opt_out", R"({"meetingId":"nope","optedOut":true})"), err("meeting not found"));
  EXPECT_EQ(pushes("nope"), "transcript {}\n");
  EXPECT_EQ(call("vorlis_sync_set_opt_out", R"({"meetingId":" \t","optedOut":true})"),
            err("meeting_id cannot be empty"));
  add_meeting("m1", std::nullopt, "synced");
  // Only a JSON boolean is accepted: neither the text "true" nor 1 is converted, and null does not
  // count as false.
  for (const char* flag : {R"("true")", "1", "null"}) {
    SCOPED_TRACE(flag);
    EXPECT_FALSE(call("vorlis_sync_set_opt_out", std::string(R"({"meetingId":"m1","optedOut":)") + flag + "}").ok);
  }
  EXPECT_EQ(column("m1", "vorlis_sync"), "synced");
}

}  // namespace
}  // namespace quorvel::vorlis_sync
