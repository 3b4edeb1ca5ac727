// A custom provider that writes the request's headers back into its replies
// and its refusals, against the real program: the API key goes out in the
// Authorization header, and comes back in no summary, no stored error, no
// connection test reply, no log line and no file.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "json/json.h"
#include "support/fake_http_server.h"
#include "support/file_bytes.h"
#include "support/running_program.h"
#include "summary/poll_summary.h"

// Named: the unity build puts the other end-to-end tests' helpers beside these.
namespace peer_echo_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::json_string;
using quorvel::testing::RecordedRequest;
using quorvel::testing::Reply;
using quorvel::summary::testing::poll_until;
using quorvel::testing::RunningProgram;

// A value distinctive enough that a search hit can only be this key.
constexpr const char* kKey = "sk-SENTINEL-echo-4d1c";

TEST(PeerEchoE2E, AnEchoingProviderGetsTheKeyNowhere) {
  // Atomic because the route handler reads it while the test changes it between calls: 200 for a
  // summary, 500 for a failed one, 401 for the connection test.
  std::atomic<int> status = 200;
  quorvel::testing::FakeHttpServer server;
  server.route("POST", "/v1/chat/completions", [&status](const RecordedRequest& r) {
    // One "Name: value" line for each header, so the reply contains the Authorization line with
    // the key in it.
    std::string said;
    for (const auto& [name, value] : r.headers) said += name + ": " + value + "\n";
    if (status != 200) return Reply::json(status, R"({"error":{"message":)" + json_string(said) + "}}");
    return Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":)" +
                                json_string("# Echo\n\n**Summary**\n\n" + said) + "}}]}");
  });

  const fs::path home = quorvel::framework::testing::fresh_dir("peer-echo-e2e");
  const fs::path folder = home / "Echo_2026-12-16_10-00";
  fs::create_directories(folder);
  RunningProgram program(home, {{"QUORVEL_KEYCHAIN", "memory"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  // Uses EXPECT because ASSERT macros do not compile in a lambda that returns a value. The callers
  // wrap it in ASSERT_TRUE, which ends the test at the first command that fails.
  const auto ok = [&program](const std::string& command, const std::string& args) {
    auto [code, body] = program.call(command, args);
    EXPECT_EQ(code, 200) << command << ": " << body << "\n" << program.log();
    return code == 200;
  };
  ASSERT_TRUE(ok("initialize_fresh_database", ""));
  const std::string endpoint = json_string(server.url("/v1"));
  ASSERT_TRUE(ok("api_save_custom_openai_config",
                 R"({"endpoint":)" + endpoint + R"(,"apiKey":")" + kKey + R"(","model":"m"})"));
  ASSERT_TRUE(ok("api_save_transcript", R"({"meetingTitle":"Echo","meetingId":"m1","folderPath":)" +
                                            json_string(folder.string()) + R"(,"transcripts":[]})"));
  const std::string start =
      R"({"text":"We agreed to ship on Friday after the review.","model":"custom-openai","modelName":"m",)"
      R"("meetingId":"m1"})";

  // The 200 for this command does not mean the summary is ready; the outcome is polled for.
  ASSERT_TRUE(ok("api_process_transcript", start));
  auto done = poll_until(program, "completed");
  ASSERT_TRUE(done) << program.log();
  const std::string summary = quorvel::json::to_text(*done);
  EXPECT_EQ(summary.find(kKey), std::string::npos) << summary;
  // Finding the mask shows that the echoed header really got this far and was masked. A missing
  // key alone would also fit a reply that was dropped.
  EXPECT_NE(summary.find("Authorization: ***"), std::string::npos) << summary;

  // The same meeting runs again, now with a refusal whose error message holds the headers.
  status = 500;
  ASSERT_TRUE(ok("api_process_transcript", start));
  auto failed = poll_until(program, "failed");
  ASSERT_TRUE(failed) << program.log();
  const std::string error = failed->find("error")->as_string();
  EXPECT_EQ(error.find(kKey), std::string::npos) << error;
  EXPECT_NE(error.find("Authorization: ***"), std::string::npos) << error;

  status = 401;
  auto tested = program.call("api_test_custom_openai_connection",
                             R"({"endpoint":)" + endpoint + R"(,"apiKey":")" + kKey + R"(","model":"m"})");
  // The provider's 401 comes back from the command as 400, with the masked text in the body.
  EXPECT_EQ(tested.first, 400);
  EXPECT_EQ(tested.second.find(kKey), std::string::npos) << tested.second;
  EXPECT_NE(tested.second.find("Authorization: ***"), std::string::npos) << tested.second;

  // The key did go out each time.
  for (const auto& request : server.requests()) EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  // The program has to end first, so that the log and the files under home are complete when they
  // are searched.
  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(program.log().find(kKey), std::string::npos);
  EXPECT_EQ(quorvel::testing::files_holding(home, kKey), std::vector<std::string>{});
}

}  // namespace peer_echo_e2e
