// The Ollama model commands through the real program and its IPC transport,
// with the default Ollama endpoint pointed at a fake server.
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/fake_http_server.h"
#include "support/running_program.h"

namespace {

using quorvel::testing::FakeHttpServer;
using quorvel::testing::Reply;
using quorvel::testing::RunningProgram;

TEST(OllamaModelManagementE2E, CommandsReachTheDefaultEndpoint) {
  FakeHttpServer server;
  server.route("POST", "/api/show",
               Reply::json(200, R"({"modelfile":"","details":{"family":"llama"},)"
                                R"("model_info":{"llama.context_length":8192}})"));
  Reply pulled;
  pulled.chunks = {{{}, "{\"total\":2,\"completed\":1}\n"}, {{}, "{\"status\":\"success\"}\n"}};
  server.route("POST", "/api/pull", pulled);
  server.route("DELETE", "/api/delete", Reply::text(404, "model 'x' not found"));
  RunningProgram program(quorvel::framework::testing::fresh_dir("ollama-manage"),
                         {{"QUORVEL_OLLAMA_DEFAULT_ENDPOINT", server.url()}, {"QUORVEL_LOG", "info"}});
  ASSERT_TRUE(program.wait_for_ipc());
  EXPECT_EQ(program.call("get_ollama_model_context", R"({"modelName":"llama3:8b"})"),
            std::make_pair(200, std::string("8192")));
  EXPECT_EQ(program.call("pull_ollama_model", R"({"modelName":"llama3:8b"})"),
            std::make_pair(200, std::string("null")));
  EXPECT_EQ(program.call("delete_ollama_model", R"({"modelName":"x","endpoint":null})"),
            std::make_pair(400, std::string("\"Failed to delete model (HTTP 404 Not Found): model 'x' not found\"")));
  EXPECT_NE(program.log().find("Ollama download progress for llama3:8b: 50%"), std::string::npos) << program.log();
  EXPECT_EQ(server.requests().size(), 3u);
}

}  // namespace
