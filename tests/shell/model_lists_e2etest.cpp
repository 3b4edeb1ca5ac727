// The model-list commands through the real program and its IPC transport,
// with every provider address pointed at a fake server.
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/fake_http_server.h"
#include "support/running_program.h"

namespace {

using quorvel::testing::FakeHttpServer;
using quorvel::testing::Reply;
using quorvel::testing::RunningProgram;

// Starts the real program with four provider base URLs pointing at one fake server, then asks for
// each model list over IPC and compares the answers. The providers can share a server because the
// routes differ by path. The cases cover a list passed through, a fallback list after a refusal,
// gaps filled in, and an endpoint taken from the request. The log is read last, once every command
// has had its chance to write to it.
TEST(ModelListsE2E, CommandsReachTheConfiguredServers) {
  FakeHttpServer server;
  server.route("GET", "/openai/v1/models",
               Reply::json(200, R"({"data":[{"id":"llama-3.1-8b-instant","object":"model","owned_by":"Meta"}]})"));
  // The 401 drives the OpenAI command into its fallback list, so the caller still gets status 200
  // and the refusal shows only in the log.
  server.route("GET", "/v1/models", Reply::json(401, "{}"));
  // With nothing but an id given, the answer must fill in the name as "Unknown" and the other
  // fields as null.
  server.route("GET", "/api/v1/models", Reply::json(200, R"({"data":[{"id":"a/b"}]})"));
  server.route("GET", "/api/tags",
               Reply::json(200, R"({"models":[{"name":"n","model":"m","modified_at":"t","size":1024}]})"));
  RunningProgram program(quorvel::framework::testing::fresh_dir("model-lists"),
                         {{"QUORVEL_GROQ_BASE_URL", server.url()},
                          {"QUORVEL_OPENAI_BASE_URL", server.url()},
                          {"QUORVEL_ANTHROPIC_BASE_URL", server.url()},
                          {"QUORVEL_OPENROUTER_BASE_URL", server.url()}});
  ASSERT_TRUE(program.wait_for_ipc());
  EXPECT_EQ(program.call("get_groq_models", R"({"apiKey":" sk-e2e-SENTINEL "})"),
            std::make_pair(200, std::string(R"([{"id":"llama-3.1-8b-instant","owned_by":"Meta"}])")));
  auto openai = program.call("get_openai_models", R"({"apiKey":"sk-e2e-SENTINEL"})");
  EXPECT_EQ(openai.first, 200);
  // Only the first entry is compared, so the rest of the fallback list can change without breaking
  // this test.
  EXPECT_TRUE(openai.second.starts_with(R"([{"id":"gpt-5"},)")) << openai.second;
  auto anthropic = program.call("get_anthropic_models", R"({"apiKey":null})");
  EXPECT_TRUE(anthropic.second.starts_with("[{\"id\":\"claude-sonnet-4-5-20250929\"")) << anthropic.second;
  EXPECT_EQ(program.call("get_openrouter_models"),
            std::make_pair(200, std::string("[{\"id\":\"a/b\",\"name\":\"Unknown\",\"context_length\":null,"
                                            "\"prompt_price\":null,\"completion_price\":null}]")));
  const std::string tags_body = "{\"endpoint\":\"" + server.url() + "\"}";
  // The size of 1024 bytes in the reply comes back as "1.0 KB", and the reply's model field
  // becomes the id.
  auto ollama = program.call("get_ollama_models", tags_body);
  EXPECT_EQ(ollama.first, 200);
  EXPECT_EQ(ollama.second, "[{\"name\":\"n\",\"id\":\"m\",\"size\":\"1.0 KB\",\"modified\":\"t\"}]");
  auto refused = program.call("get_ollama_models", "{\"endpoint\":\"ftp://x\"}");
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(refused.second,
            "\"Invalid endpoint: URL must start with http:// or https://. Please check the URL format.\"");
  // Both keys sent above contain this word, so one search covers them.
  EXPECT_EQ(program.log().find("SENTINEL"), std::string::npos);
  EXPECT_NE(program.log().find("OpenAI API returned status 401 Unauthorized. Using fallback models."),
            std::string::npos);
}

}  // namespace
