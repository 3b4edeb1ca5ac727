// The real program, paired by hand to a fake cloud service, transcribes a
// stored meeting's saved recording and tells the front end each status.
#include <signal.h>

#include <atomic>
#include <fstream>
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

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using quorvel::testing::FakeHttpServer;
using HttpReply = testing::Reply;
// A distinctive value, so that the search through the program's log at the end cannot match
// anything else.
constexpr const char* kToken = "vdvt_e2e_recover_token";

TEST(TranscriptRecoveryE2e, APairedProgramWritesTheRowsAndReportsEachStatus) {
  FakeHttpServer cloud;
  // Both replies are in place before the program starts. The first status request already answers
  // completed, so the job needs no further polling.
  cloud.route("POST", "/api/tools/submit_stt_job", HttpReply::json(200, R"({"result":{"job_id":"job-7"}})"));
  cloud.route("POST", "/api/tools/get_stt_job",
              HttpReply::json(200, R"({"result":{"status":"completed","tokens":[)"
                                   R"({"text":"Good morning.","start_ms":100,"end_ms":1200,"speaker":2}]}})"));
  testing::TempDir home("recover-e2e");
  const fs::path data_dir = home.path() / "data" / "ai.vindrel.quorvel";
  const fs::path db = data_dir / database::kDatabaseFileName;
  const fs::path folder = home.path() / "recordings" / "Standup";
  fs::create_directories(folder);
  // No decoder would accept these bytes. They are enough because the service is a fake and never
  // looks at them.
  std::ofstream(folder / "audio.mp4", std::ios::binary) << "not really audio";
  {
    fs::create_directories(data_dir);
    auto manager = database::DatabaseManager::open(data_dir);
    ASSERT_TRUE(manager) << manager.error().text();
    auto conn = manager->pool().acquire();
    ASSERT_TRUE(conn);
    // The meeting is stored before the program starts and points to the folder with the audio,
    // which is how recovery finds the file from the id alone.
    auto done = (*conn)->execute(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) "
        "VALUES ('m1', 'Standup', '2026-07-05T10:00:00+00:00', "
        "'2026-07-05T10:00:00+00:00', ?)",
        folder.native());
    ASSERT_TRUE(done) << done.error().text();
    manager->checkpoint_and_close();
  }

  testing::RunningProgram program(home.path(), {{"QUORVEL_KEYCHAIN", "memory"}, {"QUORVEL_LOG", "info"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  const std::string relay = json::to_text(json::Value(json::Object{{"baseUrl", cloud.url()}, {"credential", kToken}}));
  ASSERT_EQ(program.call("vorlis_sync_set_relay", relay).first, 200) << program.log();

  // The program's address and access token come from the file it writes at start-up, and the event
  // stream needs both.
  const auto info = json::parse(testing::RunningProgram::read_file(program.ipc_file())).value();
  const std::string prefix =
      "event: transcript-recovery-progress\ndata: "
      "{\"meeting_id\":\"m1\",\"status\":";
  // Each event ends with a blank line. Completed is expected twice in a row, after uploading and
  // queued.
  const std::string expected = prefix + "\"uploading\"}\n\n" + prefix + "\"queued\"}\n\n" + prefix +
                               "\"completed\"}\n\n" + prefix + "\"completed\"}\n\n";
  std::mutex m;
  std::string stream;
  std::atomic<bool> connected{false}, done{false};
  std::thread reader([&] {
    httplib::Client client(info.find("url")->as_string());
    client.set_read_timeout(60, 0);
    client.Get(
        "/events", {{"Authorization", "Bearer " + info.find("token")->as_string()}},
        [&](const httplib::Response&) {
          // Set when the response headers arrive. The recovery call waits for this, since events
          // sent before the stream is open could be missed.
          connected = true;
          return true;
        },
        [&](const char* data, size_t len) {
          std::lock_guard lock(m);
          stream.append(data, len);
          // The whole text so far is searched, because one event may arrive split over several
          // pieces. Returning false once all four are there ends the request and lets the thread
          // finish.
          done = stream.find(expected) != std::string::npos;
          return !done.load();
        });
  });
  // At most 400 waits of 25 ms, so 10 seconds.
  for (int i = 0; i < 400 && !connected; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(connected);

  // The spaces around the id must be trimmed, as the stored meeting is m1.
  const auto [status, body] = program.call("api_recover_transcript", R"({"meetingId":" m1 "})");
  EXPECT_EQ(status, 200) << program.log();
  EXPECT_EQ(body, R"({"count":1,"recovered":true})") << program.log();
  for (int i = 0; i < 400 && !done; ++i) std::this_thread::sleep_for(25ms);
  const std::string log = program.log();
  if (!done) kill(program.pid(), SIGKILL);  // ends the stream, so the reader returns
  // The thread uses locals of this test by reference, so it is joined before the stream is judged.
  reader.join();
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(done) << stream;
    // Exactly these four, in this order.
    size_t count = 0;
    // The search above would also succeed with extra events around the expected four, so they are
    // counted as well.
    for (size_t at = stream.find("event: transcript-recovery-progress"); at != std::string::npos;
         at = stream.find("event: transcript-recovery-progress", at + 1))
      ++count;
    EXPECT_EQ(count, 4u) << stream;
  }

  auto conn = database::Connection::open(db.native(), {});
  ASSERT_TRUE(conn);
  auto rows = (*conn)->query_all<std::string>(
      "SELECT transcript || '|' || speaker || '|' || audio_start_time || '|' "
      "|| audio_end_time FROM transcripts "
      "WHERE meeting_id = 'm1'");
  ASSERT_TRUE(rows) << rows.error().text();
  // Milliseconds from the service are stored as seconds: 100 becomes 0.1 and 1200 becomes 1.2.
  EXPECT_EQ(*rows, std::vector<std::string>{"Good morning.|2|0.1|1.2"});
  EXPECT_NE(log.find("recover: wrote 1 segment(s) for meeting m1 from "), std::string::npos) << log;
  // The relay credential must not appear anywhere in the log.
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

}  // namespace
}  // namespace quorvel
