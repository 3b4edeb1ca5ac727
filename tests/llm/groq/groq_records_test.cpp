#include "llm/groq/groq_records.h"

#include <gtest/gtest.h>

#include "support/decode_error.h"

namespace quorvel::llm::groq {
namespace {

using quorvel::testing::without_position;

TEST(GroqModelsTest, ChatModelFilter) {
  struct Case {
    const char* id;
    bool accepted;
  };
  const Case cases[] = {
      {"llama-3.3-70b-versatile", true},
      {"mixtral-8x7b-32768", true},
      {"whisper-large-v3", false},
      {"distil-WHISPER-large-v3-en", false},
      {"nomic-embed-text", false},
      {"llama-guard-3-8b", false},
      {"llama3-groq-70b-8192-tool-use-preview", false},
      {"tool-user", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_groq_chat_model(c.id), c.accepted) << c.id;
}

TEST(GroqModelsTest, OwnedByIsOptionalAndKeptAsNull) {
  auto reply = groq_api_response_from_json(
      R"({"data":[{"id":"llama-3.3-70b-versatile","object":"model","owned_by":"Meta","active":true},)"
      R"({"id":"whisper-large-v3","object":"model"},{"object":"model","id":"gemma2-9b-it"},)"
      R"(["qwen-qwq-32b",null,"model"]]})");
  ASSERT_TRUE(reply) << reply.error();
  auto entries = filter_groq_models(std::move(reply->data));
  EXPECT_EQ(entries, (std::vector<GroqModelEntry>{{"llama-3.3-70b-versatile", "Meta"},
                                                 {"gemma2-9b-it", std::nullopt},
                                                 {"qwen-qwq-32b", std::nullopt}}));
  EXPECT_EQ(groq_model_entries_to_json(entries),
            R"([{"id":"llama-3.3-70b-versatile","owned_by":"Meta"},{"id":"gemma2-9b-it","owned_by":null},)"
            R"({"id":"qwen-qwq-32b","owned_by":null}])");
}

TEST(GroqModelsTest, ReplyErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"a","owned_by":"x"}]})", "missing field `object`"},
      {R"({"data":[["a","model"]]})", "invalid length 2, expected struct GroqApiModel with 3 elements"},
      {R"({"data":[{"id":"a","object":"model"},{"id":7,"object":"model"}]})",
       "invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    auto reply = groq_api_response_from_json(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(without_position(reply.error()), c.error) << c.body;
  }
}

}  // namespace
}  // namespace quorvel::llm::groq
