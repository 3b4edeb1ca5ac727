// The review commands through the dispatcher on a real database file: the
// targets, their errors, apply's counters and cap, and the sync push that an
// apply queues for each sync state.
#include "base/format.h"
#include "summary/inferred_review.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "records/inferred_context_records.h"
#include "summary/insights_fixture.h"
#include "support/log_expect.h"
#include "vorlis_sync/wake.h"

namespace quorvel::summary {
namespace {

using namespace std::chrono_literals;
using shell::testing::err;
using shell::testing::ok;

// Mixes pending and dismissed entries so a test can see which ones a command leaves alone. Two
// decisions and one action item are pending, and the counts in the apply tests rest on those
// three: changing a status here changes their expected numbers.
InferredDoc proposals() {
  InferredDoc doc;
  doc.version = 1;
  doc.created_at = "2026-01-01T00:00:00Z";
  doc.title = InferredField{"Planning", "pending"};
  doc.meeting_type = InferredField{"planning", "pending"};
  // The first text is the label that a "speaker:" target is matched against: "speaker:1" finds
  // this entry, while "speaker:S1" is refused.
  doc.speaker_names = {{"1", "S1", "Dana", "pending"}, {"2", "S2", "Eve", "dismissed"}};
  doc.decisions = {{"d1", "Ship", "we ship", "pending"},
                   {"d2", "Price", "the price", "pending"},
                   {"d3", "Hire", "we hire", "dismissed"}};
  doc.action_items = {{"a1", "Mail", "I will mail", "pending"}};
  return doc;
}

class InferredReviewTest : public testing::InsightsFixture {
 protected:
  void SetUp() override {
    InsightsFixture::SetUp();
    meeting("m1");
    (void)vorlis_sync::sync_wake().wait_for(0ms);  // no wake-up left from another test
  }
  // Also sets updated_at to the marker 'before', which written() looks for. Any test that asks
  // written() must therefore store a document, or set the marker itself, before the call it is
  // checking.
  void store(const InferredDoc& doc, const std::string& id = "m1") {
    auto conn = pool().acquire();
    ASSERT_TRUE((*conn)->execute("UPDATE meetings SET inferred_context = ?, updated_at = 'before' WHERE id = ?",
                                 serialize_inferred_doc(doc), id));
  }
  // Parses the column directly instead of using the read function, so damaged text fails the test
  // here rather than passing as an absent document. The empty document returned in that case only
  // lets the test run on without dereferencing nothing.
  InferredDoc stored(const std::string& id = "m1") {
    auto doc = inferred_doc_from_json(query("SELECT inferred_context FROM meetings WHERE id = '" + id + "'"));
    EXPECT_TRUE(doc.has_value());
    return doc ? *doc : InferredDoc{};
  }
  // Detects a write even when the document comes out the same, as with a target that was already
  // dismissed. It looks at m1 alone.
  bool written() { return query("SELECT updated_at FROM meetings WHERE id = 'm1'") != "before"; }
  // Goes through the JSON value, as replies do, so the keys come out sorted. The text in the
  // column keeps the serializer's own order, starting with version, so the two texts cannot be
  // compared directly.
  static std::string value_text(const InferredDoc& doc) { return json::to_text(inferred_doc_to_value(doc)); }
  // Each target on a fresh copy of proposals(): its error and an unwritten
  // document, or the changed document written and answered.
  struct TargetCase {
    std::string target;
    // When set, the command must refuse with exactly this text and expect is not called, so it may
    // be null. When empty, expect must hold a function, even one that changes nothing.
    std::optional<std::string> error;
    std::function<void(InferredDoc&)> expect;  // the change to the proposals
  };
  // Takes the array by reference so that its length is deduced from the table and a new row needs
  // no other change.
  template <std::size_t N>
  void check_targets(const std::string& command, const TargetCase (&cases)[N]) {
    for (const auto& c : cases) {
      // Stored again for each row, so a status changed by one target cannot reach the next, and
      // the updated_at marker is back in place.
      store(proposals());
      const auto reply = review(command, c.target);
      InferredDoc expected = proposals();
      if (c.error) {
        EXPECT_EQ(reply, err(*c.error)) << c.target;
        EXPECT_FALSE(written()) << c.target;
      } else {
        c.expect(expected);
        EXPECT_EQ(reply, ok(value_text(expected))) << c.target;
        EXPECT_TRUE(written()) << c.target;
      }
      // Checked on both paths. After an error, expected is still the plain proposals, so this also
      // shows that a refused target changed nothing.
      EXPECT_EQ(stored(), expected) << c.target;
    }
  }
  // The id is padded with blanks on purpose, so each call made through here also checks that the
  // command trims it. Building the payload as a JSON value takes care of escaping the target.
  shell::testing::Reply review(const std::string& command, const std::string& target) {
    return call(command, json::to_text(json::Value(json::Object{{"meetingId", " m1 "}, {"target", target}})));
  }
};

TEST_F(InferredReviewTest, GetAnswersTheDocumentOrNull) {
  EXPECT_EQ(call("api_get_inferred_context", R"({"meetingId":"m1"})"), ok("null"));
  EXPECT_EQ(call("api_get_inferred_context", R"({"meetingId":"nope"})"), err("meeting not found: nope"));
  // A document that cannot be decoded answers null just like an empty column. The warning in the
  // log is what tells the two apart.
  sql("UPDATE meetings SET inferred_context = '{\"decisions\":[{\"id\":\"d1\"}]}' WHERE id = 'm1'");
  EXPECT_EQ(call("api_get_inferred_context", R"({"meetingId":"m1"})"), ok("null"));
  EXPECT_TRUE(logged(logs_, "inference: corrupt inferred_context for m1 ("));
  store(proposals());
  const auto reply = call("api_get_inferred_context", R"({"meetingId":" m1 "})");
  EXPECT_EQ(reply, ok(value_text(proposals())));
  EXPECT_TRUE(reply.body.starts_with(R"({"accepted_insights":[],"action_items":[)")) << reply.body;
  EXPECT_EQ(call("api_get_inferred_context", "{}").ok, false);
}

TEST_F(InferredReviewTest, MarkAppliedTargets) {
  // The target is trimmed as a whole, but the part after the colon is taken as it stands: " title
  // " is accepted, while "speaker: 1" looks for the label " 1" with its blank and fails. Matching
  // is case-sensitive, and decisions cannot be marked applied through this command.
  const TargetCase cases[] = {
      {" title ", std::nullopt, [](InferredDoc& d) { d.title->status = "applied"; }},
      {"speaker:1", std::nullopt, [](InferredDoc& d) { d.speaker_names[0].status = "applied"; }},
      {"speaker:2", std::nullopt, [](InferredDoc&) {}},  // dismissed stays dismissed
      {"Title", "unknown apply target: Title", nullptr},
      {"meeting_type", "unknown apply target: meeting_type", nullptr},
      {"decision:d1", "unknown apply target: decision:d1", nullptr},
      {"speaker:S1", "unknown speaker label: S1", nullptr},
      {"speaker: 1", "unknown speaker label:  1", nullptr},
      {"speaker:", "unknown speaker label: ", nullptr},
  };
  check_targets("api_mark_inferred_applied", cases);

  // Three kinds of absence have their own errors: a document without a title, a meeting without a
  // document, and no such meeting. The column is set to NULL after the first check because that
  // one needs a document to be present.
  InferredDoc untitled = proposals();
  untitled.title.reset();
  store(untitled);
  EXPECT_EQ(review("api_mark_inferred_applied", "title"), err("no title proposal exists"));
  sql("UPDATE meetings SET inferred_context = NULL WHERE id = 'm1'");
  EXPECT_EQ(review("api_mark_inferred_applied", "title"), err("no suggestions exist for this meeting"));
  EXPECT_EQ(call("api_mark_inferred_applied", R"({"meetingId":"gone","target":"title"})"),
            err("meeting not found: gone"));
}

TEST_F(InferredReviewTest, DismissTargets) {
  // Dismissing something already dismissed, such as d3, succeeds and still counts as a write. An
  // id is looked up within its own list, so "action_item:d1" fails although a decision d1 exists.
  const TargetCase cases[] = {
      {"title", std::nullopt, [](InferredDoc& d) { d.title->status = "dismissed"; }},
      {" meeting_type", std::nullopt, [](InferredDoc& d) { d.meeting_type->status = "dismissed"; }},
      {"speaker:1", std::nullopt, [](InferredDoc& d) { d.speaker_names[0].status = "dismissed"; }},
      {"decision:d2", std::nullopt, [](InferredDoc& d) { d.decisions[1].status = "dismissed"; }},
      {"decision:d3", std::nullopt, [](InferredDoc&) {}},
      {"action_item:a1", std::nullopt, [](InferredDoc& d) { d.action_items[0].status = "dismissed"; }},
      {"all", std::nullopt,
       [](InferredDoc& d) {
         // These six are the pending entries of proposals(). Speaker 2 and decision d3 are
         // dismissed from the start, so "all" shows no change for them.
         d.title->status = d.meeting_type->status = d.speaker_names[0].status = "dismissed";
         d.decisions[0].status = d.decisions[1].status = d.action_items[0].status = "dismissed";
       }},
      {"decision:d9", "unknown decision id: d9", nullptr},
      {"decision:", "unknown decision id: ", nullptr},
      {"decision: d1", "unknown decision id:  d1", nullptr},
      {"action_item:d1", "unknown action item id: d1", nullptr},
      {"speaker:9", "unknown speaker label: 9", nullptr},
      {"ALL", "unknown dismiss target: ALL", nullptr},
      {"decision", "unknown dismiss target: decision", nullptr},
  };
  check_targets("api_dismiss_inferred", cases);

  // Nothing to dismiss is no error, and the document is still written.
  InferredDoc bare;
  bare.version = 1;
  store(bare);
  EXPECT_EQ(review("api_dismiss_inferred", "title"), ok(value_text(bare)));
  EXPECT_TRUE(written());
}

TEST_F(InferredReviewTest, ApplyAcceptsEveryPendingItemOnce) {
  // NULL is not a state that queues a push, so the reply below must say queued false and the queue
  // must stay empty.
  sql("UPDATE meetings SET vorlis_sync = NULL WHERE id = 'm1'");
  InferredDoc doc = proposals();
  // The entry has the same kind, text and quote as d1. Applying must then change d1's status
  // without adding a second copy, which leaves d2 and a1 as the two newly accepted items.
  doc.accepted_insights = {{"meeting_decision", "Ship", "we ship"}};  // d1 is known already
  store(doc);
  const auto reply = call("api_apply_inferred_insights", R"({"meetingId":" m1 "})");
  ASSERT_TRUE(reply.ok) << reply.body;
  const InferredDoc after = stored();
  EXPECT_EQ(after.decisions[0].status, "applied");
  EXPECT_EQ(after.decisions[1].status, "applied");
  EXPECT_EQ(after.decisions[2].status, "dismissed");
  EXPECT_EQ(after.action_items[0].status, "applied");
  EXPECT_EQ(after.title->status, "pending");  // only decisions and action items
  // New entries go behind the existing one, decisions before action items, and each keeps its
  // kind, text and quote.
  EXPECT_EQ(after.accepted_insights, (std::vector<AcceptedInsight>{{"meeting_decision", "Ship", "we ship"},
                                                                    {"meeting_decision", "Price", "the price"},
                                                                    {"meeting_action_item", "Mail", "I will mail"}}));
  ASSERT_TRUE(after.insights_sent_at.has_value());
  EXPECT_TRUE(after.insights_sent_at->ends_with("Z"));
  // The context in the reply is the document as stored after the apply, including the new status
  // values and insights_sent_at, so a caller need not read it again.
  EXPECT_EQ(reply.body, json::to_text(json::Value(json::Object{{"accepted", 2},
                                                                {"context", inferred_doc_to_value(after)},
                                                                {"queued", false},
                                                                {"sent", true}})));

  // A second apply finds nothing pending and writes nothing.
  sql("UPDATE meetings SET updated_at = 'before' WHERE id = 'm1'");
  EXPECT_EQ(call("api_apply_inferred_insights", R"({"meetingId":"m1"})"),
            ok(R"({"reason":"nothing_pending","sent":false})"));
  EXPECT_FALSE(written());
  EXPECT_EQ(query("SELECT COUNT(*) FROM vorlis_sync_queue"), "0");

  // A pending item that is already accepted is applied, counts 0 and still sends.
  InferredDoc again = stored();
  // Decision d1 is pending again while its insight is still among the three accepted ones, so the
  // apply has work to do but nothing to add.
  again.decisions[0].status = "pending";
  store(again);
  const auto repeat = call("api_apply_inferred_insights", R"({"meetingId":"m1"})");
  EXPECT_TRUE(repeat.body.starts_with(R"({"accepted":0,)")) << repeat.body;
  EXPECT_TRUE(written());
  EXPECT_EQ(stored().accepted_insights.size(), 3u);

  // Dismissing everything afterwards leaves what was applied, and the insights.
  const auto accepted_before = stored().accepted_insights;
  // Only pending entries are open to "all": the applied decision and action item keep their
  // status, while the title, which apply had left pending, is dismissed.
  ASSERT_TRUE(call("api_dismiss_inferred", R"({"meetingId":"m1","target":"all"})").ok);
  const InferredDoc dismissed = stored();
  EXPECT_EQ(dismissed.decisions[1].status, "applied");
  EXPECT_EQ(dismissed.action_items[0].status, "applied");
  EXPECT_EQ(dismissed.title->status, "dismissed");
  EXPECT_EQ(dismissed.accepted_insights, accepted_before);
  EXPECT_EQ(call("api_apply_inferred_insights", R"({"meetingId":"gone"})"), err("meeting not found: gone"));
}

TEST_F(InferredReviewTest, ApplyKeepsTheNewestFiftyInsights) {
  InferredDoc doc = proposals();
  // Fifty old entries plus the three pending ones make 53. The cap drops three from the front, so
  // "old 3" comes first, "old 49" moves from index 49 to 46, and the three new ones fill 47 to 49.
  for (int i = 0; i < 50; ++i) doc.accepted_insights.push_back({"meeting_decision", quorvel::format("old {}", i), "q"});
  store(doc);
  const auto reply = call("api_apply_inferred_insights", R"({"meetingId":"m1"})");
  // The count is of items newly accepted, so entries dropped by the cap do not lower it.
  EXPECT_TRUE(reply.body.starts_with(R"({"accepted":3,)")) << reply.body;
  const auto kept = stored().accepted_insights;
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().text, "old 3");
  EXPECT_EQ(kept[46].text, "old 49");
  EXPECT_EQ(kept.back(), (AcceptedInsight{"meeting_action_item", "Mail", "I will mail"}));
}

TEST_F(InferredReviewTest, ApplyQueuesATranscriptPushOnlyForSyncedStates) {
  struct Case {
    std::optional<std::string> state;
    bool queued;
  };
  // The state is compared exactly: "Pending" with a capital queues nothing, the same as NULL and
  // "opted_out".
  const Case cases[] = {{"pending", true}, {"synced", true},      {"error", true},
                        {std::nullopt, false}, {"opted_out", false}, {"Pending", false}};
  for (const auto& c : cases) {
    const std::string name = c.state.value_or("NULL");
    // The queue and the wake-up flag outlast a round, so both are emptied here; otherwise a push
    // from one state would show up in the checks of the next.
    sql("DELETE FROM vorlis_sync_queue");
    (void)vorlis_sync::sync_wake().wait_for(0ms);
    {
      // The inner block gives the connection back before store() acquires its own. Binding the
      // optional itself turns an empty state into SQL NULL.
      auto conn = pool().acquire();
      ASSERT_TRUE((*conn)->execute("UPDATE meetings SET vorlis_sync = ? WHERE id = 'm1'", c.state));
    }
    store(proposals());
    const auto reply = call("api_apply_inferred_insights", R"({"meetingId":"m1"})");
    ASSERT_TRUE(reply.ok) << name << reply.body;
    // The doubled brace is format's escape for a single one. Reply keys are sorted, so for a
    // queued push this looks for the closing piece "queued":true,"sent":true}.
    EXPECT_NE(reply.body.find(quorvel::format(R"("queued":{},"sent":true}})", c.queued)), std::string::npos)
        << name << reply.body;
    // Folds the whole queue into one text, so a second row would show as well as a wrong one. Over
    // no rows group_concat gives null, which query() returns as "NULL".
    EXPECT_EQ(query("SELECT group_concat(client_meeting_id || ' ' || kind || ' ' || payload_json || ' ' || attempts) "
                    "FROM vorlis_sync_queue"),
              c.queued ? "m1 transcript {} 0" : "NULL")
        << name;
    // The flag must agree with the queue: raised when a push was added, so the sync side has a
    // reason to look, and down when none was.
    EXPECT_EQ(vorlis_sync::sync_wake().pending(), c.queued) << name;
  }

  // A queue that cannot be written: the document is kept, the push is not.
  sql("DROP TABLE vorlis_sync_queue");
  // A synced meeting would normally queue a push, so the false in the reply below can come only
  // from the failed insert.
  sql("UPDATE meetings SET vorlis_sync = 'synced' WHERE id = 'm1'");
  store(proposals());
  const auto reply = call("api_apply_inferred_insights", R"({"meetingId":"m1"})");
  ASSERT_TRUE(reply.ok) << reply.body;
  EXPECT_NE(reply.body.find(R"("queued":false)"), std::string::npos);
  EXPECT_EQ(stored().decisions[0].status, "applied");
  // The failure to queue reaches the log but not the caller, whose reply is still a success.
  EXPECT_TRUE(logged(logs_, "vorlis-sync: failed to enqueue insights transcript push for m1: "));
}

}  // namespace
}  // namespace quorvel::summary
