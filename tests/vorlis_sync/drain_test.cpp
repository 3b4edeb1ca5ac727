/*
 * Runs single drain passes over a meeting database against a fake cloud server and checks what
 * each outcome leaves behind. The fixture points the relay settings at that server and collects
 * the sync events, while its helpers seed a meeting with a push queued in the past, run a pass and
 * read back the state, the cloud id and the queue row. An accepted or refused push leaves the
 * queue; one that failed for the moment stays with one more attempt and a later due time, and a
 * 401 also ends the pass. Relay health outlives a test, so the tests that change it set it back to
 * ready.
 */
#include "base/format.h"
#include "vorlis_sync/drain.h"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "base/time.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "vorlis_sync/sync_fixture.h"
#include "vorlis_sync/worker.h"

namespace quorvel::vorlis_sync {
namespace {

using quorvel::testing::FakeHttpServer;
using quorvel::testing::RecordedRequest;
using HttpReply = quorvel::testing::Reply;
using stt_engine::RelayHealth;

constexpr const char* kUpload = "/api/tools/upload_meeting_artifact";
// The three secrets are distinct texts that occur nowhere else in the test data, so a plain search
// for one in a request or a log line gives no false hit.
constexpr const char* kDrainToken = "vdvt_SENTINEL_drain_91";
constexpr const char* kUserToken = "SENTINEL_user_token_44";
constexpr const char* kProviderKey = "sk-SENTINEL-provider-12";
// Long before any pass: rows queued then are due and distinguishable from a re-queue now.
constexpr const char* kQueuedAt = "2026-01-01T00:00:00Z";

class DrainTest : public testing::SyncFixture {
 protected:
  // The stored address and secret serve the worker cycle, which is handed neither; drain() passes
  // both itself. The listener captures this fixture and appends under the mutex, so events() can
  // be read whichever thread delivers them.
  DrainTest() {
    store()->set("relay_base_url", server_.url());
    set_secret(kDrainToken);
    events_id_ = handle().listen(std::string(kSyncUpdatedEvent), [this](const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
    });
  }
  // Unlistening in the destructor body comes before the members are destroyed, so no late event
  // reaches a dead list or mutex.
  ~DrainTest() override { handle().unlisten(events_id_); }

  // A meeting with one segment and a transcript push queued long ago.
  void meeting(const std::string& id, const std::string& state = "pending", const std::string& kind = "transcript",
               const std::string& queued_at = kQueuedAt) {
    // The meeting and its segment are inserted only for a new id. For a known id the state
    // argument has no effect and the call just queues another push.
    if (query("SELECT id FROM meetings WHERE id = '" + id + "'") == "none") {
      add_meeting(id, std::nullopt, state);
      exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time) VALUES ('t-" + id +
           "', '" + id + "', 'hello', '00:00', 1.0)");
    }
    queue(id, kind, queued_at);
  }
  // The push goes in through the real enqueue function and is then moved into the past. The given
  // time becomes only the creation time, which decides the order; the due time is kQueuedAt
  // whatever the caller passes, so the row is due at once.
  void queue(const std::string& id, const std::string& kind, const std::string& queued_at = kQueuedAt) {
    ASSERT_TRUE(enqueue_sync_push(pool(), id, kind, "{}"));
    exec("UPDATE vorlis_sync_queue SET created_at = '" + queued_at + "', next_attempt_at = '" + kQueuedAt +
         "' WHERE client_meeting_id = '" + id + "' AND kind = '" + kind + "'");
  }
  void drain() { drain_sync_queue(handle(), {server_.url(), kDrainToken}, pool()); }
  std::string state(const std::string& id) { return query("SELECT vorlis_sync FROM meetings WHERE id = '" + id + "'"); }
  std::string cloud_id(const std::string& id) {
    return query("SELECT vorlis_meeting_id FROM meetings WHERE id = '" + id + "'");
  }
  // "attempts due-time" of the meeting's push, "none" when gone.
  std::string row(const std::string& id, const std::string& kind = "transcript") {
    // For a push tried once this reads "1 " followed by the new due time; for an untouched one it
    // is "0 2026-01-01T00:00:00Z".
    return query("SELECT attempts || ' ' || next_attempt_at FROM vorlis_sync_queue WHERE client_meeting_id = '" + id +
                 "' AND kind = '" + kind + "'");
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The client meeting id of each upload received.
  std::vector<std::string> uploaded() {
    // The ids come in the order the server received the requests, which the ordering tests rely
    // on. A body that is not JSON shows up as "?" instead of being skipped.
    std::vector<std::string> ids;
    for (const RecordedRequest& r : server_.requests()) {
      auto body = json::parse(r.body);
      ids.push_back(body ? body->find("args")->find("client_meeting_id")->as_string() : "?");
    }
    return ids;
  }

  FakeHttpServer server_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  framework::ListenerId events_id_{};
};

// Each case runs one pass with one server reply and compares everything the pass may touch. An
// "error" text refuses the push even when it is empty, while "error":null counts as accepted, and
// a meeting id that is not a string is not stored. Of the failures, 401, 500 and an unreadable
// reply keep the push for later; a refusal and a 403 drop it and mark the meeting "error".
TEST_F(DrainTest, OutcomeTable) {
  const struct {
    std::string name;
    HttpReply reply;
    // In log, "{}" stands for the refusal text and " m " for the meeting id; both are filled in
    // below. A text without a final line break is compared as a prefix only, because the JSON
    // reader's own message follows it. The queue row "1 after" means one attempt and a due time in
    // the future.
    std::string state, cloud_id, queue_row, log;
    size_t events;
    RelayHealth health = RelayHealth::ready;
  } cases[] = {
      {"refused in the reply", HttpReply::json(200, R"({"result":{"error":"quota"}})"), "error", "NULL", "none",
       "vorlis-sync: Vorlis rejected the transcript push for m ({}) — dropping it\n", 0},
      {"refused with an empty text", HttpReply::json(200, R"({"result":{"error":""}})"), "error", "NULL", "none",
       "vorlis-sync: Vorlis rejected the transcript push for m () — dropping it\n", 0},
      {"accepted", HttpReply::json(200, R"({"result":{"meeting":{"id":"c-1"},"changed":true,"event_verified":"yes"}})"),
       "synced", "c-1", "none", "vorlis-sync: pushed transcript for meeting m (changed=true, event_verified=\"yes\")\n",
       1},
      {"accepted without members", HttpReply::json(200, R"({"result":{"error":null,"meeting":{"id":5}}})"), "synced",
       "NULL", "none", "vorlis-sync: pushed transcript for meeting m (changed=, event_verified=)\n", 1},
      {"401", HttpReply::json(401, "{}"), "pending", "NULL", "1 after",
       "vorlis-sync: Vorlis rejected the device credential (401) — pushes wait until this device is re-paired\n", 0,
       RelayHealth::device_unauthorized},
      {"403", HttpReply::json(403, "{}"), "error", "NULL", "none",
       "vorlis-sync: Vorlis forbade the transcript push for m (403 — tool not in this device's allowlist) — dropping "
       "it\n",
       0},
      {"500", HttpReply::json(500, "{}"), "pending", "NULL", "1 after",
       "vorlis-sync: transcript push for m failed (Vorlis answered HTTP 500); retrying with backoff\n", 0},
      {"bad reply", HttpReply::text(200, "not json"), "pending", "NULL", "1 after",
       "vorlis-sync: transcript push for m failed (bad response from Vorlis: ", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh id for each case keeps the results apart. Rows kept by the 401, 500 and bad-reply
    // cases are due about 30 s later, so they stay out of the passes that follow.
    const std::string id = "m" + std::to_string(n++);
    meeting(id);
    stt_engine::set_relay_health(RelayHealth::ready);
    server_.route("POST", kUpload, c.reply);
    logs_->clear();
    // Events pile up over the whole table, so each case compares only the growth.
    const size_t before = events().size();
    // Taken before the pass, so that the due time can be reckoned from it. If the clock ticks over
    // between this line and the rescheduling, the result is start + 31 rather than start + 30, and
    // both are accepted.
    const int64_t start = sync_now_unix_seconds();
    drain();
    EXPECT_EQ(state(id), c.state);
    EXPECT_EQ(cloud_id(id), c.cloud_id);
    if (c.queue_row == "1 after") {
      // Due 30 s after the pass began.
      const std::string at = row(id);
      EXPECT_TRUE(at == "1 " + time::format_utc_whole_seconds(start + 30) ||
                  at == "1 " + time::format_utc_whole_seconds(start + 31))
          << at;
    } else {
      EXPECT_EQ(row(id), c.queue_row);
    }
    EXPECT_EQ(events().size() - before, c.events);
    if (c.events) {
      EXPECT_EQ(events().back(), "\"" + id + "\"");
    }
    std::string expected = c.log;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, "quota");
    // The spaces keep the search from hitting an "m" inside a word, and only the first match is
    // replaced. For the case with id m3, "for meeting m (" becomes "for meeting m3 (". The 401
    // text names no meeting and stays as it is.
    if (auto at = expected.find(" m "); at != std::string::npos) expected.replace(at, 3, " " + id + " ");
    const std::string logs = sync_logs();
    if (expected.ends_with("\n")) {
      EXPECT_EQ(logs, expected);
    } else {
      EXPECT_EQ(logs.rfind(expected, 0), 0u) << logs;
    }
    EXPECT_EQ(stt_engine::relay_health(), c.health);
  }
  // The health is held outside the fixture, so the value left by a case would otherwise carry over
  // to later tests.
  stt_engine::set_relay_health(RelayHealth::ready);
}

// A refused push is dropped also when its "error" mark cannot be stored; the
// log then says so after the refusal.
TEST_F(DrainTest, AFailedErrorMarkOfADroppedPushIsLogged) {
  meeting("m");
  // ABORT undoes the failing update, so the meeting keeps "pending" although its push is gone. The
  // trigger's own text must turn up in the log line as the cause.
  exec(
      "CREATE TRIGGER refuse_mark BEFORE UPDATE OF vorlis_sync ON meetings BEGIN SELECT RAISE(ABORT, 'mark "
      "refused'); END");
  server_.route("POST", kUpload, HttpReply::json(403, "{}"));
  logs_->clear();
  drain();
  EXPECT_EQ(row("m"), "none");
  EXPECT_EQ(state("m"), "pending");
  const std::string logs = sync_logs();
  EXPECT_NE(logs.find("vorlis-sync: failed to record sync state for m: "), std::string::npos) << logs;
  EXPECT_NE(logs.find("mark refused"), std::string::npos) << logs;
}

// The server handler runs while the pass waits for its reply, so it can change the meeting after
// the pass has read it and before the result is recorded. Neither an acceptance nor a refusal may
// overwrite the opt-out, and the cloud id of an accepted push is not stored either.
TEST_F(DrainTest, OptedOutDuringTheUploadStaysOptedOut) {
  for (const char* reply : {R"({"result":{"meeting":{"id":"c"}}})", R"({"result":{"error":"no"}})"}) {
    SCOPED_TRACE(reply);
    // Without this the second round would find the meeting already opted out, and its push would
    // be dropped before any upload.
    exec("DELETE FROM meetings; DELETE FROM transcripts;");
    meeting("m");
    server_.route("POST", kUpload, [this, reply](const RecordedRequest&) {
      exec("UPDATE meetings SET vorlis_sync = 'opted_out' WHERE id = 'm'");
      return HttpReply::json(200, reply);
    });
    drain();
    EXPECT_EQ(state("m"), "opted_out");
    EXPECT_EQ(cloud_id("m"), "NULL");
  }
}

// A pass takes at most ten due pushes, oldest creation time first. Twelve are due here, so the
// first pass sends q00 to q09 and the second q10 and q11.
TEST_F(DrainTest, TenOldestDuePushesPerPass) {
  server_.route("POST", kUpload, HttpReply::json(200, R"({"result":{}})"));
  // Queued in an order other than their age; one more not yet due.
  for (int i : {7, 3, 11, 0, 9, 1, 5, 10, 2, 8, 4, 6})
    meeting(quorvel::format("q{:02}", i), "pending", "transcript", quorvel::format("2026-01-01T00:00:{:02}Z", i));
  // This push is as old as q00 but not due until 2999. It must neither be sent nor use up one of
  // the ten places, which it would if the limit were applied before the due time.
  meeting("later");
  exec("UPDATE vorlis_sync_queue SET next_attempt_at = '2999-01-01T00:00:00Z' WHERE client_meeting_id = 'later'");
  drain();
  EXPECT_EQ(uploaded(), (std::vector<std::string>{"q00", "q01", "q02", "q03", "q04", "q05", "q06", "q07", "q08",
                                                  "q09"}));
  EXPECT_EQ(query("SELECT group_concat(client_meeting_id, ',') FROM (SELECT client_meeting_id FROM "
                  "vorlis_sync_queue ORDER BY created_at)"),
            "later,q10,q11");
  drain();
  EXPECT_EQ(uploaded().size(), 12u);
  EXPECT_EQ(row("later"), "0 2999-01-01T00:00:00Z");
  // An empty queue or nothing due: no call, no line.
  logs_->clear();
  drain();
  EXPECT_EQ(uploaded().size(), 12u);
  EXPECT_EQ(sync_logs(), "");
}

// A rejected credential would fail every later push as well, so the pass stops at the first 401.
// Of the ten rows, r0 and r1 are accepted, r2 is charged one attempt, and r3 to r9 keep zero
// attempts and their old due time.
TEST_F(DrainTest, A401OnTheThirdRowEndsThePass) {
  for (int i = 0; i < 10; ++i) meeting(quorvel::format("r{}", i), "pending", "transcript", quorvel::format("2026-01-01T00:00:0{}Z", i));
  // Atomic because the handler counts on the server's side while the test thread reads the value
  // afterwards.
  std::atomic<int> calls{0};
  server_.route("POST", kUpload, [&](const RecordedRequest&) {
    return ++calls == 3 ? HttpReply::json(401, "{}") : HttpReply::json(200, R"({"result":{}})");
  });
  drain();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(row("r0"), "none");
  EXPECT_EQ(row("r1"), "none");
  EXPECT_EQ(row("r2").substr(0, 2), "1 ");
  for (int i = 3; i < 10; ++i) EXPECT_EQ(row(quorvel::format("r{}", i)), std::string("0 ") + kQueuedAt) << i;
  EXPECT_EQ(events(), (std::vector<std::string>{"\"r0\"", "\"r1\""}));
  EXPECT_EQ(stt_engine::relay_health(), RelayHealth::device_unauthorized);
  stt_engine::set_relay_health(RelayHealth::ready);
}

// There is nothing to send for a meeting that does not exist, one that opted out, or one without
// the summary its push asks for. Such pushes leave the queue silently and the meeting's state is
// not turned into "error".
TEST_F(DrainTest, MissingOptedOutAndEmptyMeetingsAreDroppedWithoutACall) {
  queue("ghost", "transcript");
  meeting("out", "opted_out");
  meeting("empty", "pending", "summary");  // no summary stored
  logs_->clear();
  drain();
  EXPECT_EQ(server_.requests().size(), 0u);
  for (const char* id : {"ghost", "out"}) EXPECT_EQ(row(id), "none") << id;
  EXPECT_EQ(row("empty", "summary"), "none");
  EXPECT_EQ(state("out"), "opted_out");
  EXPECT_EQ(state("empty"), "pending");
  EXPECT_EQ(sync_logs(), "");
}

// Trouble on the local side before any upload costs the push an attempt but does not drop it. Here
// that is a kind the builder does not know and a creation time that cannot be read; the meeting
// stays "pending".
TEST_F(DrainTest, BuildErrorsAndUnreadableMeetingsAreRescheduled) {
  meeting("notes", "pending", "notes");
  add_meeting("bad", std::nullopt, "pending");
  exec("UPDATE meetings SET created_at = 'garbage' WHERE id = 'bad'");
  queue("bad", "transcript");
  drain();
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_EQ(row("notes", "notes").substr(0, 2), "1 ");
  EXPECT_EQ(row("bad").substr(0, 2), "1 ");
  EXPECT_EQ(state("bad"), "pending");
  const std::string logs = sync_logs();
  EXPECT_NE(logs.find("vorlis-sync: could not build notes push for notes: unsupported artifact kind 'notes'\n"),
            std::string::npos)
      << logs;
  EXPECT_NE(logs.find("vorlis-sync: could not read meeting bad for its transcript push: "), std::string::npos) << logs;
}

// A transcript push overwrites the stored cloud id, while a summary push only fills in a missing
// one. First "old" survives the summary's reply and then gives way to "from-transcript".
TEST_F(DrainTest, CloudIdsSummaryKeepsTranscriptReplaces) {
  meeting("m", "pending", "summary", "2026-01-01T00:00:01Z");
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
       "VALUES ('m', 'completed', 'x', 'x', 'done')");
  exec("UPDATE meetings SET vorlis_meeting_id = 'old' WHERE id = 'm'");
  server_.route("POST", kUpload,
                std::vector<HttpReply>{HttpReply::json(200, R"({"result":{"meeting":{"id":"from-summary"}}})"),
                                       HttpReply::json(200, R"({"result":{"meeting":{"id":"from-transcript"}}})")});
  drain();
  EXPECT_EQ(cloud_id("m"), "old");
  EXPECT_EQ(state("m"), "synced");
  queue("m", "transcript");
  drain();
  EXPECT_EQ(cloud_id("m"), "from-transcript");

  // A summary push stores its id when none is stored; two pushes, two events.
  exec("UPDATE meetings SET vorlis_meeting_id = '' WHERE id = 'm'");
  queue("m", "transcript", "2026-01-01T00:00:00Z");
  queue("m", "summary", "2026-01-01T00:00:01Z");
  server_.route("POST", kUpload,
                std::vector<HttpReply>{HttpReply::json(200, R"({"result":{}})"),
                                       HttpReply::json(200, R"({"result":{"meeting":{"id":"s-2"}}})")});
  const size_t before = events().size();
  drain();
  EXPECT_EQ(cloud_id("m"), "s-2");
  EXPECT_EQ(events().size() - before, 2u);
  EXPECT_EQ(events().back(), "\"m\"");
}

// Queueing the same kind again during the upload renews the row in place, with a new payload and
// zero attempts. The pass must notice this: deleting the row after a 200, or delaying it after a
// 500, would lose or hold back the newer request.
TEST_F(DrainTest, APushQueuedAgainDuringTheUploadStaysDue) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    // The first round leaves the renewed push behind, and the check below reads the queue without
    // naming a meeting.
    exec("DELETE FROM vorlis_sync_queue");
    meeting("m");
    server_.route("POST", kUpload, [this, status](const RecordedRequest&) {
      EXPECT_TRUE(enqueue_sync_push(pool(), "m", "transcript", R"({"account_id":"newer"})"));
      return HttpReply::json(status, R"({"result":{}})");
    });
    // The due time must lie between this moment and the check, so it is the one set by the new
    // enqueue, not kQueuedAt and not a retry time 30 s ahead.
    const std::string now = sync_time_now();
    drain();
    EXPECT_EQ(query("SELECT attempts || ' ' || payload_json FROM vorlis_sync_queue"), R"(0 {"account_id":"newer"})");
    EXPECT_LE(query("SELECT next_attempt_at FROM vorlis_sync_queue"), sync_time_now());
    EXPECT_GE(query("SELECT next_attempt_at FROM vorlis_sync_queue"), now);
  }
}

// The device token may travel only in the x-vorlis-key header. The user token and the provider key
// lie in the same keychain and must not show up in a request body, a request target or a log line.
TEST_F(DrainTest, UploadsCarryNoSecret) {
  ASSERT_TRUE(keychain().set(platform::kAppIdentifier, "vorlis_user_token", kUserToken));
  ASSERT_TRUE(keychain().set(platform::kAppIdentifier, "openai_api_key", kProviderKey));
  meeting("m");
  queue("m", "summary");
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) "
       "VALUES ('m', 'completed', 'x', 'x', 'done')");
  // One success and one failure, so that the log lines of both outcomes are searched.
  server_.route("POST", kUpload,
                std::vector<HttpReply>{HttpReply::json(200, R"({"result":{}})"), HttpReply::json(500, "{}")});
  drain();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const RecordedRequest& r : requests) {
    EXPECT_EQ(r.header("x-vorlis-key"), kDrainToken);
    for (const char* secret : {kDrainToken, kUserToken, kProviderKey}) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
      EXPECT_EQ(r.target.find(secret), std::string::npos) << secret;
    }
  }
  for (const auto& record : logs_->records())
    for (const char* secret : {kDrainToken, kUserToken, kProviderKey})
      EXPECT_EQ(record.message.find(secret), std::string::npos) << record.message;
}

// The cycle asks for deleted meetings before it uploads. Purging a meeting also removes its queued
// pushes, so with this order nothing is sent for a meeting that the same cycle forgets.
TEST_F(DrainTest, TheWorkerCycleDrainsAfterTheForgetFeed) {
  server_.route("POST", "/api/tools/list_meeting_tombstones", HttpReply::json(200, R"({"result":{"tombstones":[]}})"));
  server_.route("POST", kUpload, HttpReply::json(200, R"({"result":{}})"));
  meeting("m");
  platform::FixedPaths paths = platform::FixedPaths::under(root_.path());
  run_sync_cycle(handle(), paths, {});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/tools/list_meeting_tombstones");
  EXPECT_EQ(requests[1].path, kUpload);
  EXPECT_EQ(state("m"), "synced");
}

// Walking the index yields the rows already in creation order, so no sort is needed and the limit
// can stop the walk early. The statement is written out here and does not follow a change to the
// query made elsewhere.
TEST_F(DrainTest, TheDueQueryWalksTheCreatedAtIndex) {
  EXPECT_EQ(query("SELECT COUNT(*) || '' FROM sqlite_master WHERE type = 'index' AND "
                  "name = 'quorvel_vorlis_sync_queue_created'"),
            "1");
  auto conn = pool().acquire();
  ASSERT_TRUE(conn);
  auto plan = (*conn)->prepare(
      "EXPLAIN QUERY PLAN SELECT id, client_meeting_id, kind, payload_json, attempts, next_attempt_at, created_at "
      "FROM vorlis_sync_queue WHERE next_attempt_at <= ? ORDER BY created_at ASC LIMIT ?");
  ASSERT_TRUE(plan);
  // The values only fill the two parameters: EXPLAIN QUERY PLAN describes the statement without
  // running it.
  ASSERT_TRUE(plan->bind("x", 10));
  ASSERT_TRUE(plan->step().value_or(false));
  EXPECT_EQ(plan->row().get<std::string>("detail").value_or("?"),
            "SCAN vorlis_sync_queue USING INDEX quorvel_vorlis_sync_queue_created");
}

}  // namespace
}  // namespace quorvel::vorlis_sync
