// The settings commands through the real program's IPC transport.
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/fake_http_server.h"
#include "support/running_program.h"

namespace {

using quorvel::testing::RunningProgram;
using Answer = std::pair<int, std::string>;

TEST(SettingsE2e, SaveReadAndTestOverIpc) {
  // The keychain is set to "memory" for this run, and the program gets a folder of its own.
  RunningProgram program(quorvel::framework::testing::fresh_dir("settings-e2e"), {{"QUORVEL_KEYCHAIN", "memory"}});
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  // This call goes first, because the calls below save settings and read them back. A failure ends
  // the test here with the program's log.
  ASSERT_EQ(program.call("initialize_fresh_database"), (Answer{200, "null"})) << program.log();
  EXPECT_EQ(program.call("api_save_model_config",
                         R"({"provider":"groq","model":"llama","whisperModel":"large-v3","apiKey":"sk-SENTINEL-5ab"})"),
            (Answer{200, R"({"message":"Model configuration saved successfully","status":"success"})"}));
  // Replies are compared as raw text, so field order counts too. ollamaEndpoint was not in the
  // saved arguments and reads back as null.
  EXPECT_EQ(program.call("api_get_model_config"),
            (Answer{200, R"({"provider":"groq","model":"llama","whisperModel":"large-v3","apiKey":"sk-SENTINEL-5ab",)"
                         R"("ollamaEndpoint":null})"}));
  // A refused command answers 400 with its message as a JSON string, hence the quotes inside the
  // raw literal.
  EXPECT_EQ(program.call("api_save_transcript_config", R"({"provider":"whisper","model":"x"})"),
            (Answer{400, R"("encountered unexpected or invalid data: Invalid provider: whisper")"}));
  EXPECT_EQ(program.call("api_save_custom_openai_config", R"({"endpoint":"ftp://x","model":"m"})"),
            (Answer{400, R"("Endpoint must start with http:// or https://")"}));

  quorvel::testing::FakeHttpServer server;
  server.route("POST", "/v1/chat/completions",
               quorvel::testing::Reply::json(200, R"({"choices":[{"message":{"content":"Hello"}}]})"));
  EXPECT_EQ(program.call("api_test_custom_openai_connection", R"({"endpoint":")" + server.url("/v1") +
                                                                  R"(","model":"m"})"),
            (Answer{200, R"({"http_status":200,"message":"Connection successful and response validated",)"
                         R"("status":"success"})"}));
  // This check comes last so that the log covers the calls above. The key's unusual text keeps a
  // match from being chance.
  EXPECT_EQ(program.log().find("sk-SENTINEL-5ab"), std::string::npos);
}

}  // namespace
