// A migrated database in a fresh folder (RepoTest) whose commands are
// reached through the dispatcher: the commands read AppState, which the first
// call registers as a second manager over the fixture's own file.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "database/manager.h"
#include "database/repositories/repo_fixture.h"
#include "shell/dispatch_harness.h"

namespace quorvel::summary::testing {

class RepoCommandsTest : public database::testing::RepoTest {
 protected:
  shell::testing::Reply call(const std::string& command, const std::string& payload) {
    if (!managed_) {
      managed_ = true;
      auto manager = database::DatabaseManager::open(dir_.path());
      EXPECT_TRUE(manager.has_value());
      harness_.handle().manage(database::AppState{std::move(*manager)});
    }
    return harness_.call(command, payload);
  }

  shell::testing::DispatchHarness harness_;

 private:
  bool managed_ = false;
};

}  // namespace quorvel::summary::testing
