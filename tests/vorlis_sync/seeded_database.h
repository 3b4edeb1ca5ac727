// The database of an earlier run, for tests that start the real program on it.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "database/manager.h"
#include "support/sql.h"

namespace quorvel::testing {

// Runs `sql` on the database in `data_dir`, made (with its tables) when absent.
inline void seed_database(const std::filesystem::path& data_dir, const std::string& sql) {
  std::filesystem::create_directories(data_dir);
  auto manager = database::DatabaseManager::open(data_dir);
  ASSERT_TRUE(manager) << manager.error().text();
  run_sql(manager->pool(), sql);
}

}  // namespace quorvel::testing
