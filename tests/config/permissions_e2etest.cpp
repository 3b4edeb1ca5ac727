// The permission table of the real program, called through tools/ipc.
#include <signal.h>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/ipc_tool.h"
#include "support/running_program.h"

namespace {

using quorvel::testing::run_ipc_tool;
using quorvel::testing::RunningProgram;
using quorvel::testing::ToolReply;

// One program serves all cases in sequence, so the title set by the first is what later ones read
// back.
TEST(PermissionsE2e, PluginCommandsThroughTheShellTool) {
  RunningProgram program(quorvel::framework::testing::fresh_dir("acl-e2e"));
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  const auto home = program.data_home();
  // The args are the command and an optional JSON body. An empty window leaves the variable unset.
  // In the reply, 0 goes with a result and 1 with a refusal or error, and the text ends in a
  // newline.
  struct Case {
    std::vector<std::string> args;
    std::string window;
    ToolReply reply;
  };
  // The fs case is granted by the table and fails only because no such plugin is present. From the
  // window other, plugin commands are refused, yet hide_console is run and gives its own error.
  const Case cases[] = {
      {{"plugin:window|set_title", R"({"title":"Standup"})"}, "", {0, "null\n"}},
      {{"plugin:window|title"}, "", {0, "\"Standup\"\n"}},
      {{"plugin:window|close"}, "", {1, "\"Command plugin:window|close not allowed by ACL\"\n"}},
      {{"plugin:dialog|confirm", R"({"message":"Sure?"})"},
       "",
       {1, "\"Command plugin:dialog|confirm not allowed by ACL\"\n"}},
      {{"plugin:dialog|message", R"({"message":"Saved"})"}, "", {0, "null\n"}},
      {{"plugin:fs|read_file", R"({"path":"x"})"}, "", {1, "\"plugin fs not found\"\n"}},
      {{"plugin:notification|is_permission_granted"}, "", {0, "true\n"}},
      {{"plugin:window|title"}, "other", {1, "\"Command plugin:window|title not allowed by ACL\"\n"}},
      {{"plugin:window|title"}, "main", {0, "\"Standup\"\n"}},
      {{"hide_console"}, "other", {1, "\"No console window found\"\n"}},
      {{"get_transcription_status"}, "",
       {0, R"({"chunks_in_queue":0,"is_processing":false,"last_activity_ms":0})" "\n"}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> env;
    // Leaving the variable out must give the same title as naming main, which shows that main is
    // the default.
    if (!c.window.empty()) env.emplace_back("QUORVEL_IPC_WINDOW", c.window);
    EXPECT_EQ(run_ipc_tool(home, c.args, env), c.reply) << c.args[0] << " as " << c.window;
  }
  // Headless, the page's message goes to the log.
  EXPECT_NE(program.log().find("message not shown: \"\" \"Saved\""), std::string::npos) << program.log();
  // SIGTERM has to lead to a normal exit with status 0.
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace
