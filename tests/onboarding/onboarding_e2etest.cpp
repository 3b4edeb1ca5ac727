// The onboarding, link and export commands through the real program.
#include <signal.h>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/running_program.h"

namespace {

using quorvel::testing::RunningProgram;
using Answer = std::pair<int, std::string>;

// Two programs run one after the other on the same home folder, so what the second one answers can
// only come from what the first left on disk. Each call is compared as a pair of status and JSON
// body.
TEST(OnboardingProgram, TheRecordSurvivesARestartAndRefusalsAreAnswered) {
  const auto home = quorvel::framework::testing::fresh_dir("onboarding-e2e");
  {
    RunningProgram program(home);
    ASSERT_TRUE(program.wait_for_ipc()) << program.log();
    EXPECT_EQ(program.call("get_onboarding_status"), (Answer{200, "null"}));
    // The stamp "x" is a marker: the search after the restart must not find it, which shows that
    // the save put its own in its place.
    EXPECT_EQ(program.call("save_onboarding_status_cmd",
                           R"({"status":{"version":"1.0","completed":false,"current_step":2,)"
                           R"("model_status":{"summary":"not_downloaded"},"last_updated":"x"}})"),
              (Answer{200, "null"}));
    EXPECT_EQ(program.call("open_external_url", R"({"url":"file:///etc/passwd"})"),
              (Answer{400, R"("Failed to open URL: only http and https links are opened")"}));
    // "QUJD" is valid base64, so only the extension can be refused. The answer names it as "doc":
    // the dot is dropped and the case lowered first.
    EXPECT_EQ(program.call("export_save_file", R"({"defaultFileName":"notes","contentB64":"QUJD","extension":".DOC"})"),
              (Answer{400, R"("Unsupported export extension: doc")"}));
    // Three characters are one short of a base64 group of four, hence the padding error; "md"
    // passes the extension check.
    EXPECT_EQ(program.call("export_save_file", R"({"defaultFileName":"notes","contentB64":"QUJ","extension":"md"})"),
              (Answer{400, R"("Invalid base64 export payload: Invalid padding")"}));
    kill(program.pid(), SIGTERM);
    // The first program must be gone before the second opens the same home.
    EXPECT_EQ(program.wait_exit(), 0);
  }
  RunningProgram again(home);
  ASSERT_TRUE(again.wait_for_ipc()) << again.log();
  auto [status, body] = again.call("get_onboarding_status");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"("current_step":2)"), std::string::npos) << body;
  EXPECT_EQ(body.find(R"("last_updated":"x")"), std::string::npos) << body;
  EXPECT_EQ(again.call("reset_onboarding_status_cmd"), (Answer{200, "null"}));
  EXPECT_EQ(again.call("get_onboarding_status"), (Answer{200, "null"}));
}

}  // namespace
