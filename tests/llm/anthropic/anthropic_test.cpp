/*
 * Runs get_anthropic_models against a local HTTP server, so that fetching, decoding and filtering
 * are tested together, and checks the fallback list separately. The server must have its route and
 * the settings must hold its address before the call is made.
 */
#include "llm/anthropic/anthropic.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace quorvel::llm::anthropic {
namespace {

using quorvel::testing::FakeHttpServer;
using quorvel::testing::Reply;

TEST(AnthropicModelsTest, KeepsClaudeModelsAsTheProviderWroteThem) {
  FakeHttpServer server;
  server.route("GET", "/v1/models",
               Reply::json(200, R"({"data":[{"id":"CLAUDE-SONNET-4-20250514","display_name":"Big"},)"
                                R"({"id":"anthropic.claude-v2","display_name":"Old"},)"
                                R"({"id":"claude-3-haiku","created_at":"2024-03-07T00:00:00Z"}]})"));
  llm::ModelListSettings settings;
  // Redirects the Claude address to the local server. Of the three models served, the one whose id
  // merely contains "claude-" is dropped, and the missing display name is written as null.
  settings.addresses.base_url(LLMProvider::Claude) = server.url();
  EXPECT_EQ(anthropic_model_entries_to_json(get_anthropic_models("anthropic-filter-key", settings)),
            R"([{"id":"CLAUDE-SONNET-4-20250514","display_name":"Big"},{"id":"claude-3-haiku","display_name":null}])");
}

TEST(AnthropicModelsTest, FallbackNamesFourModels) {
  EXPECT_EQ(anthropic_model_entries_to_json(anthropic_fallback_models()),
            R"([{"id":"claude-sonnet-4-5-20250929","display_name":"Claude 4.5 Sonnet"},)"
            R"({"id":"claude-haiku-4-5-20251001","display_name":"Claude 4.5 Haiku"},)"
            R"({"id":"claude-opus-4-1-20250805","display_name":"Claude 4.1 Opus"},)"
            R"({"id":"claude-sonnet-4-20250514","display_name":"Claude 4 Sonnet"}])");
}

}  // namespace
}  // namespace quorvel::llm::anthropic
