// The relay fixture (store plugin, in-memory credential store, captured
// logs) with a real meeting database registered as AppState and the user's
// folders under a fresh root.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "database/manager.h"
#include "platform/paths.h"
#include "stt_engine/relay_fixture.h"
#include "support/sql.h"
#include "support/temp_dir.h"
#include "vorlis_sync/queue.h"

namespace quorvel::vorlis_sync::testing {

namespace fs = std::filesystem;

class SyncFixture : public stt_engine::testing::RelayFixture {
 protected:
  SyncFixture() : paths_(platform::FixedPaths::under(root_.path())) {
    fs::create_directories(recordings());
    auto manager = database::DatabaseManager::open(handle().config().app_data_dir);
    EXPECT_TRUE(manager.has_value()) << (manager ? "" : manager.error().text());
    if (manager) handle().manage(database::AppState{std::move(*manager)});
  }

  // Throws, which ends the test, when the database could not be opened.
  const database::Pool& pool() {
    auto state = handle().try_state<database::AppState>();
    if (!state) throw std::runtime_error("the fixture has no database: its set-up failed");
    return state->db_manager.pool();
  }
  fs::path recordings() const { return root_.path() / "Music" / "brannoc-recordings"; }

  void exec(const std::string& sql) { quorvel::testing::run_sql(pool(), sql); }
  // The first column of the first row as text ("NULL" for null, "none" for no row).
  std::string query(const std::string& sql) {
    auto conn = pool().acquire();
    auto value = (*conn)->query_optional<std::optional<std::string>>(sql);
    if (!value) return value.error().text();
    if (!*value) return "none";
    return **value ? ***value : "NULL";
  }
  void add_meeting(const std::string& id, std::optional<std::string> folder = std::nullopt,
                   std::optional<std::string> state = std::nullopt) {
    auto conn = pool().acquire();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, vorlis_sync) "
        "VALUES (?, 'Standup', '2026-01-01T10:00:00+00:00', '2026-01-01T10:00:00+00:00', ?, ?)",
        id, folder, state);
    ASSERT_TRUE(done) << done.error().text();
  }
  std::string sync_logs() {
    std::string out;
    for (const auto& r : logs_->records())
      if (r.target == kSyncLogTarget) out += r.message + "\n";
    return out;
  }

  quorvel::testing::TempDir root_{"sync"};
  platform::FixedPaths paths_;
};

}  // namespace quorvel::vorlis_sync::testing
