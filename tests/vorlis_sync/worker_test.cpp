/*
 * Runs sync cycles against a fake HTTP server and checks how the worker applies the forget feed.
 * For a listed meeting the recording folder goes first, then its row and queued pushes, and the
 * stored cursor advances as far as entries were dealt with, so a failed one is asked for again.
 * The fixture passes its hooks in through handle().manage, which lets feed() run a cycle on the
 * test thread while the wake test spawns the real worker loop. Server address and token must be
 * stored before a cycle can reach the server.
 */
#include "vorlis_sync/worker.h"

#include <atomic>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/runtime.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "support/wait.h"
#include "vorlis_sync/sync_fixture.h"
#include "vorlis_sync/tombstones_tool.h"

namespace quorvel::vorlis_sync {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::FakeHttpServer;
using HttpReply = quorvel::testing::Reply;
using stt_engine::RelayHealth;
using quorvel::vorlis_sync::testing::kTombstonesToolPath;
namespace fs = std::filesystem;

constexpr const char* kWorkerToken = "vdvt_SENTINEL_worker_77";

// Keeps the given order, which the purge follows. One item gives
// {"result":{"tombstones":[{"client_meeting_id":"m1","created_at":"2026-07-05T10:00:00Z"}]}}.
std::string tombstones(const std::vector<std::pair<std::string, std::string>>& items) {
  json::Array list;
  for (const auto& [id, at] : items) list.push_back(json::Object{{"client_meeting_id", id}, {"created_at", at}});
  return json::to_text(json::Value(json::Object{{"result", json::Object{{"tombstones", std::move(list)}}}}));
}

class WorkerTest : public testing::SyncFixture {
 protected:
  WorkerTest() {
    SyncWorkerSettings settings;
    // A folder in locked_ answers busy and stays on disk; the others get the real removal. The
    // lookup compares whole paths, so it matches only once the worker has stripped the spaces that
    // meeting_with_folder stores around the path.
    settings.remove_folder = [this](const fs::path& folder) {
      if (locked_.count(folder)) return std::make_error_code(std::errc::device_or_resource_busy);
      return SyncWorkerSettings::remove_folder_tree(folder);
    };
    settings.start_delay = 0ms;
    // Far longer than the 200ms pauses in the wake test, so an extra cycle seen there would have
    // to come from a wake, not from the period.
    settings.cycle_period = 60s;
    settings.on_cycle = [this] {
      // Counted before the hold, so cycles_ reaching 3 means that the third cycle has begun, not
      // that it has finished.
      ++cycles_;
      while (hold_) std::this_thread::sleep_for(1ms);  // a test keeps the worker inside this cycle
    };
    settings.sleep = [this](std::chrono::milliseconds, std::stop_token) {
      wake_.raise();  // a raise during the start delay
      return true;
    };
    // Only a pointer is handed over and the hooks capture this, so a spawned worker has to end
    // before the fixture is destroyed.
    settings.wake = &wake_;
    handle().manage(std::move(settings));
  }

  void pair() {
    store()->set("relay_base_url", server_.url());
    set_secret(kWorkerToken);
  }
  // A meeting with a recording folder (holding a file) inside the recordings folder.
  fs::path meeting_with_folder(const std::string& id, const fs::path& base = {}) {
    fs::path folder = (base.empty() ? recordings() : base) / id;
    fs::create_directories(folder);
    std::ofstream(folder / "audio.mp4") << "x";
    add_meeting(id, "  " + folder.string() + " ", "synced");
    EXPECT_TRUE(enqueue_sync_push(pool(), id, "summary", "{}"));
    // Not due, so the cycle's drain pass leaves it to the forget feed.
    exec("UPDATE vorlis_sync_queue SET next_attempt_at = '2999-01-01T00:00:00Z' WHERE client_meeting_id = '" + id + "'");
    return folder;
  }
  // Returns after one whole cycle on the calling thread, so a test can check files, rows and logs
  // right away without waiting.
  void feed() { run_sync_cycle(handle(), paths_, {}); }
  std::string cursor() { return read_tombstone_cursor(handle()); }
  // The result is "yes" for a stored meeting and "none" when query() finds no row.
  std::string exists(const std::string& id) { return query("SELECT 'yes' FROM meetings WHERE id = '" + id + "'"); }
  std::string pushes(const std::string& id) {
    // Appending '' turns the count into text, which is why tests compare it with "0" or "1".
    return query("SELECT COUNT(*) || '' FROM vorlis_sync_queue WHERE client_meeting_id = '" + id + "'");
  }
  // Needs at least one earlier request, since back() on an empty list is undefined.
  std::string last_args() { return server_.requests().back().body; }

  FakeHttpServer server_;
  std::set<fs::path> locked_;
  // cycles_ and hold_ are atomic because the worker thread runs the on_cycle hook while the test
  // thread reads and sets them.
  std::atomic<int> cycles_{0};
  std::atomic<bool> hold_{false};
  SyncWake wake_;
};

TEST_F(WorkerTest, PurgesInOrderUpToTheFirstFailureAndResumesFromTheCursor) {
  pair();
  const fs::path f1 = meeting_with_folder("m1");
  const fs::path f2 = meeting_with_folder("m2");
  const fs::path f3 = meeting_with_folder("m3");
  // With m2 busy, the first cycle purges m1, stops at m2 and leaves m3 alone, although the folder
  // of m3 could be removed.
  locked_.insert(f2);
  // One reply for each of the two feed() calls. The second list leaves out m1, as the cursor has
  // passed it by then.
  server_.route("POST", kTombstonesToolPath,
                std::vector<HttpReply>{
                    HttpReply::json(200, tombstones({{"m1", "2026-07-05T10:00:00Z"},
                                                     {"m2", "2026-07-05T10:05:00Z"},
                                                     {"m3", "2026-07-05T10:10:00Z"}})),
                    HttpReply::json(200, tombstones({{"m2", "2026-07-05T10:05:00Z"}, {"m3", "2026-07-05T10:10:00Z"}})),
                });
  feed();
  // No cursor is stored yet, so the request has no "since" and asks for the feed from its start.
  EXPECT_EQ(last_args(), R"({"args":{"limit":500}})");
  EXPECT_FALSE(fs::exists(f1));
  EXPECT_EQ(exists("m1"), "none");
  EXPECT_EQ(pushes("m1"), "0");
  EXPECT_TRUE(fs::exists(f2));
  EXPECT_EQ(exists("m2"), "yes");
  EXPECT_TRUE(fs::exists(f3));
  EXPECT_EQ(pushes("m3"), "1");
  // The time of m1, the last entry done. At 10:10 the next request would start after m2, and its
  // recording would stay on disk.
  EXPECT_EQ(cursor(), "2026-07-05T10:00:00Z");
  const std::string logs = sync_logs();
  EXPECT_NE(logs.find("vorlis-sync: removed recording folder " + f1.string() + " (forget feed)"), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("vorlis-sync: purged local meeting m1 from the Vorlis forget feed (RTBF, decision #12)"),
            std::string::npos);
  EXPECT_NE(logs.find("vorlis-sync: could not remove recording folder " + f2.string() + " yet: "), std::string::npos);
  EXPECT_NE(logs.find(" — will retry"), std::string::npos);

  locked_.clear();
  feed();
  EXPECT_EQ(last_args(), R"({"args":{"limit":500,"since":"2026-07-05T10:00:00Z"}})");
  EXPECT_FALSE(fs::exists(f2));
  EXPECT_FALSE(fs::exists(f3));
  EXPECT_EQ(exists("m2"), "none");
  EXPECT_EQ(exists("m3"), "none");
  EXPECT_EQ(cursor(), "2026-07-05T10:10:00Z");
  EXPECT_EQ(sync_logs().find(kWorkerToken), std::string::npos);
}

TEST_F(WorkerTest, EdgeTombstonesAdvanceTheCursorWithoutTouchingOtherData) {
  pair();
  // The padding must not reach the server: the request below carries the trimmed time.
  store()->set("tombstone_cursor", json::Value(" 2026-07-05T09:00:00Z "));
  add_meeting("keep");
  add_meeting("gone-folder", (recordings() / "never-made").string(), "synced");
  // A queued push without a meeting row. It has to be gone after the cycle, and without a log line
  // of its own.
  ASSERT_TRUE(enqueue_sync_push(pool(), "absent", "transcript", "{}"));
  server_.route("POST", kTombstonesToolPath,
                HttpReply::json(200, tombstones({{"  ", "2026-07-05T09:30:00Z"},
                                                 {"absent", "2026-07-05T08:00:00Z"},  // older: no move back
                                                 {"gone-folder", "2026-07-05T09:20:00Z"}})));
  // Starts the log afresh, because the check at the end compares the whole text and not just a
  // part of it.
  logs_->clear();
  feed();
  EXPECT_EQ(last_args(), R"({"args":{"limit":500,"since":"2026-07-05T09:00:00Z"}})");
  // The latest time wins, not the last one listed: the blank id moves the cursor from 09:00 to
  // 09:30, and neither 08:00 nor 09:20 takes it back.
  EXPECT_EQ(cursor(), "2026-07-05T09:30:00Z");
  EXPECT_EQ(exists("keep"), "yes");
  EXPECT_EQ(exists("gone-folder"), "none");
  EXPECT_EQ(pushes("absent"), "0");
  // Only the purge of the meeting with a folder already gone is logged.
  EXPECT_EQ(sync_logs(), "vorlis-sync: purged local meeting gone-folder from the Vorlis forget feed (RTBF, decision "
                         "#12)\n");
}

TEST_F(WorkerTest, FoldersOutsideTheRootsAndLinksStayButTheMeetingIsPurged) {
  pair();
  quorvel::testing::TempDir outside("outside");
  const fs::path far = meeting_with_folder("far", outside.path());
  const fs::path link = recordings() / "link";
  // The link sits inside the recordings folder but leads out of it, to the parent of the "far"
  // folder. Deleting through it would take that recording too.
  fs::create_directory_symlink(outside.path(), link);
  add_meeting("linked", link.string(), "synced");
  const fs::path root_itself = recordings();
  // The recordings folder itself is no meeting's own folder; removing it would delete the other
  // recordings kept there.
  add_meeting("root", root_itself.string(), "synced");
  server_.route("POST", kTombstonesToolPath,
                HttpReply::json(200, tombstones({{"far", "2026-07-05T10:00:00Z"},
                                                 {"linked", "2026-07-05T10:01:00Z"},
                                                 {"root", "2026-07-05T10:02:00Z"}})));
  feed();
  EXPECT_TRUE(fs::exists(far / "audio.mp4"));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(root_itself));
  // The rows go even though the folders stay, so these entries count as done and the cursor
  // reaches 10:02 instead of stopping at the first one.
  for (const char* id : {"far", "linked", "root"}) EXPECT_EQ(exists(id), "none") << id;
  EXPECT_EQ(cursor(), "2026-07-05T10:02:00Z");
  for (const fs::path& p : {far, link, root_itself})
    EXPECT_NE(sync_logs().find("vorlis-sync: recording folder " + p.string() +
                               " lies outside the recordings folder; left in place"),
              std::string::npos)
        << p;
}

TEST_F(WorkerTest, RefusalsAndUnpairedDevices) {
  struct Case {
    std::string credential;
    int status;
    std::string log;
    RelayHealth health;
  };
  // The two 401 cases differ only in the credential: the log line is the same, but just the one
  // with the device token changes the relay health. The 403 and 500 cases are left for the next
  // cycle and keep the health at ready.
  const std::vector<Case> cases = {
      {kWorkerToken, 401, "vorlis-sync: forget feed refused (401) — re-pair this device\n", RelayHealth::device_unauthorized},
      {"hand-entered-key", 401, "vorlis-sync: forget feed refused (401) — re-pair this device\n", RelayHealth::ready},
      {kWorkerToken, 403,
       "vorlis-sync: forget feed unavailable (tool not allowed for this device (403)); retrying next cycle\n",
       RelayHealth::ready},
      {kWorkerToken, 500, "vorlis-sync: forget feed unavailable (Vorlis answered HTTP 500); retrying next cycle\n",
       RelayHealth::ready},
  };
  store()->set("relay_base_url", server_.url());
  store()->set("tombstone_cursor", json::Value("2026-07-05T09:00:00Z"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The health is shared state outside the fixture, so each case starts from ready, and it is
    // put back after the loop for the tests that follow.
    stt_engine::set_relay_health(RelayHealth::ready);
    set_secret(c.credential);
    // The body is a valid list with a later time, even for an error status. A cursor still at
    // 09:00 therefore shows that the body of a refused call is not applied.
    server_.route("POST", kTombstonesToolPath, HttpReply::json(c.status, tombstones({{"x", "2026-07-05T11:00:00Z"}})));
    logs_->clear();
    feed();
    EXPECT_EQ(sync_logs(), c.log);
    EXPECT_EQ(stt_engine::relay_health(), c.health);
    EXPECT_EQ(cursor(), "2026-07-05T09:00:00Z");
  }
  stt_engine::set_relay_health(RelayHealth::ready);

  // Unpaired: no call, no line.
  (void)keychain().remove(platform::kAppIdentifier, stt_engine::kDeviceTokenAccount);
  // The cases above have already made requests, so the unpaired cycle is checked against this
  // count and not against zero.
  const size_t calls = server_.requests().size();
  logs_->clear();
  feed();
  EXPECT_EQ(server_.requests().size(), calls);
  EXPECT_EQ(sync_logs(), "");
}

TEST_F(WorkerTest, CursorStoreFailuresAreLogged) {
  pair();
  // An entry with an empty id has nothing to purge but still moves the cursor, so the cycle gets
  // to the cursor write that is meant to fail. The store is blocked only after pair(), which has
  // to write the server address first.
  server_.route("POST", kTombstonesToolPath, HttpReply::json(200, tombstones({{"", "2026-07-05T12:00:00Z"}})));
  block_store_file();
  feed();
  EXPECT_NE(sync_logs().find("vorlis-sync: failed to persist tombstone cursor: "), std::string::npos) << sync_logs();
}

TEST_F(WorkerTest, AWakeRaisedInTheStartDelayGivesAnImmediateSecondCycle) {
  using quorvel::testing::wait_until;
  auto worker = runtime::spawn(
      [this](std::stop_token stop) { run_vorlis_sync_worker(handle(), paths_, std::move(stop)); });
  // The first cycle follows the start delay. The second comes from the raise made by the sleep
  // hook during that delay, which must be kept until the worker first waits.
  EXPECT_TRUE(wait_until([&] { return cycles_ >= 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cycles_, 2);  // the third waits for the period
  // Raised while the worker is inside a cycle, three raises leave one pending wake.
  hold_ = true;
  // hold_ is set before this raise. The other way round, the third cycle could pass the hook
  // before the hold took effect, and the raises below would not fall inside a cycle.
  wake_.raise();
  EXPECT_TRUE(wait_until([&] { return cycles_ >= 3; }));
  wake_.raise();
  wake_.raise();
  wake_.raise();
  // The wake that began the third cycle is already used up, so the three raises made during the
  // hold account for the fourth cycle, and for no fifth.
  hold_ = false;
  EXPECT_TRUE(wait_until([&] { return cycles_ >= 4; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cycles_, 4);
  EXPECT_NE(sync_logs().find("vorlis-sync: drain task started (every 60s; wakes on enqueue)"), std::string::npos);
  // The hold has to be off by now, because the hook loops on it without looking at the stop token
  // and the join would time out.
  worker.request_stop();
  EXPECT_TRUE(worker.join_for(10s));
}

TEST(SyncStartDelayVariable, TakesWholeMillisecondsWithinTheBound) {
  // The bound is inclusive: 86400000 ms is exactly 24 hours, and one more gives nullopt. Text must
  // be digits throughout, so a sign, a space, a unit or a decimal point is refused rather than
  // partly read.
  const std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> cases = {
      {"0", 0ms},          {"250", 250ms},    {"86400000", 86'400'000ms}, {"86400001", std::nullopt},
      {"999999999", std::nullopt}, {"9999999999", std::nullopt}, {"", std::nullopt}, {"-5", std::nullopt},
      {" 5", std::nullopt}, {"5s", std::nullopt}, {"1.5", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_sync_start_delay(text), expected) << text;
}

}  // namespace
}  // namespace quorvel::vorlis_sync
