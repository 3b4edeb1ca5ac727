// The real program's sync worker purges the meetings deleted in the cloud at
// its first cycle. The device is paired through vorlis_sync_set_relay in one
// run; the next run, started on that pairing with no start delay, does the
// purge. The credential lives in a real Secret Service (gnome-keyring in a
// private dbus-run-session, where this program runs itself again), as it
// must outlast the first run.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "database/manager.h"
#include "database/sqlite.h"
#include "json/json.h"
#include "platform/paths.h"
#include "support/fake_http_server.h"
#include "support/ipc_program.h"
#include "support/private_session.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vorlis_sync/seeded_database.h"
#include "vorlis_sync/worker.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using HttpReply = testing::Reply;
// Identifies the private session of this test program. Both tests ask inside() to tell the outer
// run from the inner one, and each skips itself in the other's run.
constexpr quorvel::testing::PrivateSession kSession{"QUORVEL_TEST_FORGET_FEED_SECRET_SERVICE"};
constexpr const char* kCredential = "vdvt_e2e_forget_feed_9a3e";


// Starts this program again inside the private session, limited to the SyncForgetFeedIpc tests.
// The skip keeps an inner run from opening a further session.
TEST(SyncForgetFeedRunner, RunsThePurgeAgainstARealKeyring) {
  if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
  kSession.run("SyncForgetFeedIpc.*", {{platform::kKeychainVariable, ""}});
}

TEST(SyncForgetFeedIpc, TheFirstCyclePurgesTombstonedMeetingsAndStoresTheCursor) {
  if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of SyncForgetFeedRunner";
  FakeHttpServer cloud;
  // The newest entry stands in the middle of the list on purpose: the stored cursor must be the
  // latest time, 10:05, and not that of the last entry, 10:02. The third id has no local meeting
  // and must not stop the feed from completing.
  cloud.route("POST", "/api/tools/list_meeting_tombstones",
              HttpReply::json(200, R"({"result":{"tombstones":[)"
                                   R"({"client_meeting_id":"inside","created_at":"2026-07-05T10:00:00Z"},)"
                                   R"({"client_meeting_id":"outside","created_at":"2026-07-05T10:05:00Z"},)"
                                   R"({"client_meeting_id":"absent","created_at":"2026-07-05T10:02:00Z"}]}})"));
  testing::TempDir home("forget-feed-home");
  // Declared outside the block because the folder is learned from the first run and used after
  // that program is gone.
  fs::path recordings;
  {
    // The long start delay keeps this run's worker from beginning a cycle, so the run only stores
    // the pairing. The check for zero requests after the block confirms it.
    testing::IpcProgram first(home.path(), {{vorlis_sync::kSyncStartDelayVariable, "3600000"}});
    ASSERT_TRUE(first.wait_for_ipc()) << first.log();
    const std::string relay =
        json::to_text(json::Value(json::Object{{"baseUrl", cloud.url()}, {"credential", kCredential}}));
    ASSERT_EQ(first.ipc("vorlis_sync_set_relay", relay), (std::pair<int, std::string>{0, "null"}));
    auto [code, folder] = first.ipc("get_default_recordings_folder_path");
    ASSERT_EQ(code, 0) << folder;
    recordings = json::parse(folder)->as_string();
    ASSERT_EQ(first.stop(), 0) << first.log();
  }
  EXPECT_EQ(cloud.requests().size(), 0u);

  const fs::path inside = recordings / "Standup";
  const fs::path outside = home.path() / "elsewhere" / "Review";
  // Each folder holds a file, so removing the inner one has to work on a folder that is not empty.
  for (const fs::path& folder : {inside, outside}) {
    fs::create_directories(folder);
    std::ofstream(folder / "audio.mp4") << "x";
  }
  // Seeded while neither program is running, so the second run finds the meetings, the folders and
  // the pairing all in place. The queued push is not due until 2999 and cannot be uploaded; if it
  // is gone at the end, the purge took it along.
  const fs::path data_dir = home.path() / "data" / std::string(platform::kAppIdentifier);
  ASSERT_NO_FATAL_FAILURE(testing::seed_database(
      data_dir, "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, vorlis_sync) VALUES "
                "('inside', 'Standup', 'x', 'x', '" + inside.string() + "', 'synced'),"
                "('outside', 'Review', 'x', 'x', '" + outside.string() + "', 'synced'),"
                "('kept', 'Retro', 'x', 'x', NULL, 'synced');"
                "INSERT INTO vorlis_sync_queue (id, client_meeting_id, kind, payload_json, attempts, next_attempt_at, "
                "created_at) VALUES ('wsq-1', 'inside', 'summary', '{}', 0, '2999-01-01T00:00:00Z', 'x');"));

  testing::IpcProgram second(home.path(), {{vorlis_sync::kSyncStartDelayVariable, "0"}});
  ASSERT_TRUE(second.wait_for_ipc()) << second.log();
  const fs::path store = data_dir / "vorlis-sync.json";
  // The cursor in the store is the signal that the purge is over. The folder and database checks
  // below wait for nothing more, so they depend on the cursor being written after the deletions.
  ASSERT_TRUE(testing::wait_until(
      [&] { return testing::read_bytes(store).find("tombstone_cursor") != std::string::npos; }, 60s))
      << second.log();

  ASSERT_GE(cloud.requests().size(), 1u);
  EXPECT_EQ(cloud.requests()[0].path, "/api/tools/list_meeting_tombstones");
  // On the first request there is no cursor yet, so the body holds the limit alone.
  EXPECT_EQ(cloud.requests()[0].body, R"({"args":{"limit":500}})");
  EXPECT_EQ(cloud.requests()[0].header("x-vorlis-key"), kCredential);
  EXPECT_EQ(json::parse(testing::read_bytes(store))->find("tombstone_cursor")->as_string(), "2026-07-05T10:05:00Z");
  // Only the meeting's own folder goes and the recordings folder around it stays. A folder outside
  // the recordings folder is left untouched with its file, whatever path the meeting row names.
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(fs::exists(recordings));
  EXPECT_TRUE(fs::exists(outside / "audio.mp4"));
  {
    auto conn = database::Connection::open((data_dir / database::kDatabaseFileName).native(), {});
    ASSERT_TRUE(conn);
    // The meeting "outside" loses its row even though its folder was left in place; only the
    // meeting without a tombstone remains.
    EXPECT_EQ((*conn)->query_all<std::string>("SELECT id FROM meetings").value_or(std::vector<std::string>{}),
              std::vector<std::string>{"kept"});
    EXPECT_EQ((*conn)->query_one<int64_t>("SELECT COUNT(*) FROM vorlis_sync_queue").value_or(-1), 0);
  }
  // Stopped before the log is read, so that the text searched below is complete.
  EXPECT_EQ(second.stop(), 0);
  const std::string log = second.log();
  EXPECT_NE(log.find("vorlis-sync: removed recording folder " + inside.string() + " (forget feed)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("vorlis-sync: recording folder " + outside.string() +
                     " lies outside the recordings folder; left in place"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("vorlis-sync: purged local meeting outside from the Vorlis forget feed"), std::string::npos)
      << log;
  EXPECT_EQ(log.find(kCredential), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvel
