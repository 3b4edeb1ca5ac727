/*
 * Runs initialize_database_on_startup against an app that is built but never run, with a fresh
 * folder for each test. The tests cover a database that is already there, none at all, and one
 * that cannot be opened. What start-up did is read from three places: the AppState registered on
 * the handle, the captured log, and the first-launch event. The fixture's listener stores each
 * event payload under mutex_ and wakes event_within, since the event may come from another thread.
 */
#include "base/format.h"
#include "database/setup.h"

#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "database/migrations.h"
#include "database/temp_dir.h"
#include "framework/app_harness.h"
#include "support/log_expect.h"

namespace quorvel::database {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto app = framework::Builder().build(framework::testing::test_config(dir_.path()));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_.emplace(std::move(*app));
    handle_.emplace(app_->handle());
    handle_->listen("first-launch-detected", [this](const std::string& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back(payload);
      arrived_.notify_all();
    });
    // Short enough to keep the test quick, yet long enough for the first-launch test to measure as
    // a lower bound.
    settings_.first_launch_delay = 50ms;
  }
  // Waits for an event, at most `limit`.
  bool event_within(std::chrono::milliseconds limit) {
    // The predicate is checked before sleeping, so an event that has already arrived returns true
    // at once, and a wake-up with no event goes back to waiting.
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return !events_.empty(); });
  }
  fs::path db() const { return dir_.path() / kDatabaseFileName; }

  // Declared first and so destroyed last: the folder outlives the app and handle that use it.
  testing::TempDir dir_;
  log::ScopedCapture logs_;
  std::optional<framework::App> app_;
  std::optional<framework::AppHandle> handle_;
  StartupSettings settings_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> events_;
};

TEST_F(SetupTest, APresentDatabaseIsOpenedAndRegistered) {
  {
    // Opening once leaves a migrated database in the folder; it is closed again so that start-up
    // opens it afresh.
    auto manager = DatabaseManager::open(dir_.path());
    ASSERT_TRUE(manager.has_value());
    manager->checkpoint_and_close();
  }
  // Drops what SetUp and the first open logged, so the check below sees only start-up's own lines.
  logs_->clear();
  ASSERT_TRUE(initialize_database_on_startup(*handle_, settings_));
  auto state = handle_->try_state<AppState>();
  ASSERT_NE(state, nullptr);
  auto conn = state->db_manager.pool().acquire();
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(logged(logs_, "Database initialized successfully"));
  // Four times the 50 ms delay, so an event scheduled by mistake would have had time to arrive.
  EXPECT_FALSE(event_within(200ms));
}

TEST_F(SetupTest, AFirstLaunchRegistersNothingAndSignalsAfterTheDelay) {
  // A legacy file does not count: it is imported by the first-launch flow.
  { std::ofstream(dir_.path() / kLegacyFileName) << "legacy"; }
  // Taken before the call, so the measured time covers the whole delay. The 5 s further down is
  // only a limit for slow machines.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(initialize_database_on_startup(*handle_, settings_));
  EXPECT_TRUE(logged(logs_, "First launch detected - will notify window when ready"));
  EXPECT_EQ(handle_->try_state<AppState>(), nullptr);
  EXPECT_FALSE(fs::exists(db()));
  ASSERT_TRUE(event_within(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(events_, (std::vector<std::string>{"null"}));
  }
  // The log line follows the emit on the same task.
  for (int i = 0; i < 100 && !logs_->contains("Emitted first-launch-detected after delay"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(logged(logs_, "Emitted first-launch-detected after delay"));
  // Checked again after the signal: the delayed task must not create the database either.
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(SetupTest, AFileThatFailsToOpenStopsStartUp) {
  {
    auto manager = DatabaseManager::open(dir_.path());
    ASSERT_TRUE(manager.has_value());
    auto conn = *manager->pool().acquire();
    // Changes the stored checksum of an applied migration, so the next open finds a mismatch. The
    // block ends before start-up runs, which releases this connection and its manager.
    ASSERT_TRUE(conn->execute(
        quorvel::format("UPDATE {} SET checksum = x'00' WHERE version = 20250916100000", kMigrationsTable)));
  }
  auto started = initialize_database_on_startup(*handle_, settings_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(),
            "Failed to initialize database manager: migration 20250916100000 was previously applied but has been "
            "modified");
  // A failed start must not leave a half-made state registered.
  EXPECT_EQ(handle_->try_state<AppState>(), nullptr);
}

}  // namespace
}  // namespace quorvel::database
