// A migrated database in a fresh folder, for the repository tests.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "database/manager.h"
#include "database/temp_dir.h"
#include "support/sql.h"

namespace quorvel::database::testing {

// SetUp stops early if the database can't be opened, which leaves manager_ empty; TearDown
// therefore checks it, and tests may also close and reset it themselves. After such a reset
// pool(), sql() and scalar() must not be called until SetUp has run again.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = DatabaseManager::open(dir_.path());
    ASSERT_TRUE(manager.has_value()) << manager.error().text();
    manager_.emplace(std::move(*manager));
  }
  void TearDown() override {
    if (manager_) manager_->checkpoint_and_close();
  }
  const Pool& pool() const { return manager_->pool(); }
  void sql(const std::string& text) { quorvel::testing::run_sql(pool(), text); }
  template <class T>
  T scalar(const std::string& text) {
    auto conn = pool().acquire();
    auto value = (*conn)->query_one<T>(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : T{};
  }

  // Declared before manager_, so it is destroyed after it and the folder outlives the open
  // database.
  TempDir dir_;
  std::optional<DatabaseManager> manager_;
};

}  // namespace quorvel::database::testing
