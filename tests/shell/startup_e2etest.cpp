// Starts the real program headless in a temporary home and talks to it over
// its IPC transport, as tools/ipc does.
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::RunningProgram;

TEST(Startup, AnswersCommandsAndCleansUpOnSigterm) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("startup"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  EXPECT_EQ(program.call("get_transcription_status"),
            (std::pair<int, std::string>{200, R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})"}));
  EXPECT_EQ(program.call("hide_console"), (std::pair<int, std::string>{400, R"("No console window found")"}));
  EXPECT_EQ(program.call("Hide_console"), (std::pair<int, std::string>{400, R"("Command Hide_console not found")"}));
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(program.ipc_file()));
  std::string log = program.log();
  auto first_line = log.substr(0, log.find('\n'));
  EXPECT_NE(first_line.find("quorvel] Starting application..."), std::string::npos) << log;
  EXPECT_EQ(log.find(" debug "), std::string::npos) << log;
  auto exiting = log.find("Application exiting, cleaning up resources...");
  auto done = log.find("Application cleanup complete");
  EXPECT_NE(exiting, std::string::npos) << log;
  EXPECT_NE(done, std::string::npos) << log;
  EXPECT_LT(exiting, done);
}

TEST(Startup, ProcessPluginExitRunsTheCleanUp) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("startup-exit"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  EXPECT_EQ(program.call("plugin:process|exit", R"({"code":3})").first, 200);
  EXPECT_EQ(program.wait_exit(), 3);
  EXPECT_FALSE(fs::exists(program.ipc_file()));
  EXPECT_NE(program.log().find("Application cleanup complete"), std::string::npos) << program.log();
}

}  // namespace
