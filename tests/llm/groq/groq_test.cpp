#include "llm/groq/groq.h"

#include <gtest/gtest.h>

#include "support/fake_http_server.h"

namespace quorvel::llm::groq {
namespace {

using quorvel::testing::FakeHttpServer;
using quorvel::testing::Reply;

TEST(GroqModelsTest, AnswersTheChatModelsInReplyOrder) {
  FakeHttpServer server;
  server.route("GET", "/openai/v1/models",
               Reply::json(200, R"({"data":[)"
                                R"({"id":"whisper-large-v3","object":"model","owned_by":"OpenAI"},)"
                                R"({"id":"llama-3.1-8b-instant","object":"model","owned_by":"Meta"},)"
                                R"({"id":"distil-whisper-large-v3-en","object":"model"},)"
                                R"({"id":"meta-llama/llama-guard-4-12b","object":"model"},)"
                                R"({"id":"nomic-EMBED-text","object":"model"},)"
                                R"({"id":"llama3-groq-70b-8192-tool-use-preview","object":"model"},)"
                                R"({"id":"gemma2-9b-it","object":"model"},)"
                                R"({"id":"llama-3.1-8b-instant","object":"model","owned_by":null}]})"));
  llm::ModelListSettings settings;
  settings.addresses.base_url(LLMProvider::Groq) = server.url();
  EXPECT_EQ(get_groq_models("groq-filter-key", settings),
            (std::vector<GroqModelEntry>{
                {"llama-3.1-8b-instant", "Meta"}, {"gemma2-9b-it", std::nullopt}, {"llama-3.1-8b-instant", std::nullopt}}));
}

TEST(GroqModelsTest, FallbackIsTheVersatileModel) {
  EXPECT_EQ(groq_model_entries_to_json(groq_fallback_models()), R"([{"id":"llama-3.3-70b-versatile","owned_by":null}])");
}

}  // namespace
}  // namespace quorvel::llm::groq
