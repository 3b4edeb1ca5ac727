// A summary job that the program's end cut short is failed, with its backup
// put back, when the program starts again.
#include <signal.h>

#include <gtest/gtest.h>

#include "database/manager.h"
#include "framework/app_harness.h"
#include "support/running_program.h"
#include "support/sql.h"

namespace {

using quorvel::testing::query_text;
using quorvel::testing::RunningProgram;

TEST(SummaryJobRestart, PendingRowIsFailedAtTheNextStart) {
  const auto home = quorvel::framework::testing::fresh_dir("summary-restart");
  {
    RunningProgram program(home);
    ASSERT_TRUE(program.wait_for_ipc()) << program.log();
    ASSERT_EQ(program.call("initialize_fresh_database").first, 200) << program.log();
    kill(program.pid(), SIGTERM);
    program.wait_exit();
  }
  const auto data_dir = home / "data" / "ai.vindrel.quorvel";
  {
    auto manager = quorvel::database::DatabaseManager::open(data_dir);
    ASSERT_TRUE(manager.has_value()) << manager.error().text();
    {
      auto conn = manager->pool().acquire();
      ASSERT_TRUE((*conn)
                    ->execute_batch(
                        "INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'W', "
                        "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00');"
                        "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, "
                        "result_backup) VALUES ('m1', 'PENDING', '2026-01-01T00:00:00+00:00', "
                        "'2026-01-01T00:00:00+00:00', '{\"markdown\":\"old\"}', '{\"markdown\":\"old\"}')")
                    .has_value());
    }
    manager->checkpoint_and_close();
  }
  RunningProgram program(home);
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  kill(program.pid(), SIGTERM);
  program.wait_exit();
  EXPECT_NE(program.log().find("Marked 1 interrupted summary job(s) as failed"), std::string::npos) << program.log();
  auto manager = quorvel::database::DatabaseManager::open(data_dir);
  ASSERT_TRUE(manager.has_value());
  EXPECT_EQ(query_text(manager->pool(), "SELECT status || '|' || error || '|' || result || '|' || "
                                      "COALESCE(result_backup, 'NULL') FROM summary_processes"),
            "failed|Summary generation was interrupted by an application restart|{\"markdown\":\"old\"}|NULL");
  manager->checkpoint_and_close();
}

}  // namespace
