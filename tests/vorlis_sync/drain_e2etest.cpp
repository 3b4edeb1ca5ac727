// The real program, paired to a fake cloud service, uploads the pushes queued
// in its database at the worker's first cycle and tells the front end.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "database/manager.h"
#include "database/sqlite.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "vorlis_sync/seeded_database.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorvel::testing::FakeHttpServer;
using HttpReply = testing::Reply;
constexpr const char* kDrainToken = "vdvt_e2e_drain_token";

// Overlapping matches count too, since the search resumes one character after the last hit: "aa"
// in "aaa" gives 2. The event lines looked for in this test cannot overlap themselves, so for them
// the count is the number of events.
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The queue is filled before the program starts, and pairing then gives the worker a relay address
// and a credential. The pass is judged by four traces: the upload bodies, the event stream, the
// database and the log.
TEST(SyncDrainE2e, QueuedPushesLeaveAtTheFirstCycleWithTheirEvents) {
  FakeHttpServer cloud;
  cloud.route("POST", "/api/pairing/exchange", HttpReply::json(200, std::string(R"({"token":")") + kDrainToken + "\"}"));
  cloud.route("POST", "/api/tools/list_meeting_tombstones", HttpReply::json(200, R"({"result":{"tombstones":[]}})"));
  // The two replies are handed out in order, so the push uploaded first gets cloud-1 and the
  // second cloud-2. The ids read back from the database thereby also confirm the upload order.
  cloud.route("POST", "/api/tools/upload_meeting_artifact",
              std::vector<HttpReply>{HttpReply::json(200, R"({"result":{"meeting":{"id":"cloud-1"}}})"),
                                     HttpReply::json(200, R"({"result":{"meeting":{"id":"cloud-2"}}})")});
  testing::TempDir home("sync-drain-e2e");
  const fs::path data_dir = home.path() / "data" / "ai.vindrel.quorvel";
  // Used twice: the program opens this file after the seeding, and the test reads it back at the
  // end over a connection of its own.
  const fs::path db = data_dir / database::kDatabaseFileName;
  // A database of an earlier run, with pushes queued as the enqueue paths leave them.
  ASSERT_NO_FATAL_FAILURE(testing::seed_database(
      data_dir, "INSERT INTO meetings (id, title, created_at, updated_at, vorlis_sync, vorlis_event_id) VALUES "
                "('m1', 'Standup', '2026-07-05T10:00:00+00:00', '2026-07-05T10:00:00+00:00', 'pending', 'ev-9'),"
                "('m2', 'Review', '2026-07-05T11:00:00+00:00', '2026-07-05T11:00:00+00:00', 'pending', NULL);"
                "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time) VALUES "
                "('t1', 'm1', 'Hello', '00:00', 61.5, 64.0);"
                "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result) VALUES "
                "('m2', 'completed', 'x', 'x', '{\"markdown\":\"Done\"}');"
                "INSERT INTO vorlis_sync_queue (id, client_meeting_id, kind, payload_json, attempts, next_attempt_at, "
                "created_at) VALUES "
                "('wsq-1', 'm1', 'transcript', '{\"account_id\":\"acc\"}', 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'),"
                "('wsq-2', 'm2', 'summary', '{}', 0, '2026-01-01T00:00:01Z', '2026-01-01T00:00:01Z');"));

  // Started only after the seeding, so both rows are in the queue before the worker can look.
  // Pairing and draining happen in this one process, so the credential need not outlast it.
  testing::RunningProgram program(home.path(), {{"QUORVEL_KEYCHAIN", "memory"}, {"QUORVEL_LOG", "info"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  const std::string pair = json::to_text(json::Value(json::Object{{"baseUrl", cloud.url()}, {"code", "vpcd_e2e"}}));
  ASSERT_EQ(program.call("vorlis_sync_pair", pair).first, 200) << program.log();

  // The event stream is reached with the address and bearer token that the running program writes
  // to its ipc file.
  const auto info = json::parse(testing::RunningProgram::read_file(program.ipc_file())).value();
  // The reader thread appends to the stream while the test thread waits, so the text is guarded by
  // the mutex and the stop flag is atomic.
  std::mutex m;
  std::string stream;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    httplib::Client client(info.find("url")->as_string());
    // Longer than the 40 s allowed for the requests below, so a quiet stream does not end the
    // reader before that wait is over.
    client.set_read_timeout(45, 0);
    client.Get("/events", {{"Authorization", "Bearer " + info.find("token")->as_string()}},
               [&](const char* data, size_t len) {
                 std::lock_guard lock(m);
                 stream.append(data, len);
                 // Counted over all the text gathered so far, because one event may arrive split
                 // over two chunks. Returning false from the receiver makes the client end the
                 // request.
                 done = count_of(stream, "event: vorlis-sync-updated") >= 2;
                 return !done;
               });
  });
  // Four requests are the pairing exchange, the tombstone list and the two uploads.
  ASSERT_TRUE(cloud.wait_for_requests(4, 40s)) << program.log();
  // An event depends on the reply to its upload, so it can trail the fourth request. The loop
  // allows 200 steps of 25 ms, which is 5 s.
  for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(25ms);
  std::this_thread::sleep_for(300ms);  // no third event
  done = true;
  reader.join();

  std::vector<std::string> uploads;
  for (const auto& r : cloud.requests())
    if (r.path == "/api/tools/upload_meeting_artifact") uploads.push_back(r.body);
  ASSERT_EQ(uploads.size(), 2u);
  // The whole body is compared as text, so a new, missing or reordered member fails here. The
  // meeting's created_at serves as the end, and the start lies the last segment's audio_end_time
  // before it: 10:00:00 less 64 s is 09:58:56. The account id comes from the queued payload, the
  // event id from the meeting row.
  EXPECT_EQ(uploads[0],
            R"({"args":{"account_id":"acc","client_meeting_id":"m1","content_b64":"WzAxOjAxXSBIZWxsbw==",)"
            R"("kind":"transcript","meeting_ref":{"ended_at":"2026-07-05T10:00:00Z","event_id":"ev-9",)"
            R"("started_at":"2026-07-05T09:58:56Z","title":"Standup"},"source":"quorvel"}})");
  // This meeting has no segments, so start and end are the same moment. With an empty payload and
  // a NULL event id, both members are left out rather than sent as null.
  EXPECT_EQ(uploads[1],
            R"({"args":{"client_meeting_id":"m2","content_b64":"RG9uZQ==","kind":"summary",)"
            R"("meeting_ref":{"ended_at":"2026-07-05T11:00:00Z","started_at":"2026-07-05T11:00:00Z",)"
            R"("title":"Review"},"source":"quorvel"}})");
  {
    std::lock_guard lock(m);
    // The payload is a JSON string, hence the quotes around the id. One event for each id rules
    // out two events for the same meeting.
    EXPECT_EQ(count_of(stream, "event: vorlis-sync-updated\ndata: \"m1\"\n"), 1u) << stream;
    EXPECT_EQ(count_of(stream, "event: vorlis-sync-updated\ndata: \"m2\"\n"), 1u) << stream;
  }
  auto conn = database::Connection::open(db.native(), {});
  ASSERT_TRUE(conn);
  // In SQL, joining text with NULL gives NULL, so a meeting without a cloud id could not produce a
  // matching line.
  auto states = (*conn)->query_all<std::string>(
      "SELECT id || ' ' || vorlis_sync || ' ' || vorlis_meeting_id FROM meetings ORDER BY id");
  ASSERT_TRUE(states);
  EXPECT_EQ(*states, (std::vector<std::string>{"m1 synced cloud-1", "m2 synced cloud-2"}));
  // A failed query reads as -1 and so cannot pass for an empty queue.
  EXPECT_EQ((*conn)->query_one<int64_t>("SELECT COUNT(*) FROM vorlis_sync_queue").value_or(-1), 0);
  const std::string log = program.log();
  // The fake replies hold neither "changed" nor "event_verified", so both are logged as blanks.
  EXPECT_NE(log.find("vorlis-sync: pushed transcript for meeting m1 (changed=, event_verified=)"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(kDrainToken), std::string::npos);
}

}  // namespace
}  // namespace quorvel
