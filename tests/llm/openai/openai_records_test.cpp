/*
 * Checks how an OpenAI model list goes from JSON text to the short list that is written out again.
 * Decoding is strict about the fields it needs, filtering then keeps chat models by their id, and
 * writing reduces an entry to that id. No server is involved, so a failure here points to the
 * record code itself.
 */
#include "llm/openai/openai_records.h"

#include <gtest/gtest.h>

#include "support/decode_error.h"

namespace quorvel::llm::openai {
namespace {

using quorvel::testing::without_position;

// An id needs an accepted beginning and must contain no excluded word, both regardless of case.
// "gpt4o" fails for want of the dash and "o2-x" for its number, while "gpt-EMBEDDING" begins well
// but is dropped for the word after it.
TEST(OpenAIModelsTest, ChatModelFilter) {
  struct Case {
    const char* id;
    bool accepted;
  };
  const Case cases[] = {
      {"gpt-4o", true},
      {"GPT-4O", true},
      {"chatgpt-4o-latest", true},
      {"o1-mini", true},
      {"o3-2025-04-16", true},
      {"o4-mini", true},
      {"text-embedding-3-small", false},
      {"o2-x", false},
      {"gpt4o", false},
      {"gpt-4o-realtime-preview", false},
      {"gpt-4o-audio-preview", false},
      {"gpt-4o-mini-tts", false},
      {"gpt-3.5-turbo-instruct", false},
      {"gpt-4-whisper", false},
      {"gpt-image-dall-e", false},
      {"gpt-babbage", false},
      {"gpt-davinci", false},
      {"gpt-EMBEDDING", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openai_chat_model(c.id), c.accepted) << c.id;
}

// An entry may be an object or an array with its values in field order, and an unknown key such as
// "created" is ignored. "GPT-4O" passes the filter and keeps its capitals in the output.
TEST(OpenAIModelsTest, ListIsDecodedFilteredAndWritten) {
  auto reply = openai_api_response_from_json(
      R"({"object":"list","data":[{"id":"GPT-4O","object":"model","owned_by":"system","created":1},)"
      R"({"id":"whisper-1","object":"model","owned_by":"openai"},["o1-mini","model","system"]]})");
  ASSERT_TRUE(reply) << reply.error();
  auto entries = filter_openai_models(std::move(reply->data));
  EXPECT_EQ(entries, (std::vector<OpenAIModelEntry>{{"GPT-4O"}, {"o1-mini"}}));
  EXPECT_EQ(openai_model_entries_to_json(entries), R"([{"id":"GPT-4O"},{"id":"o1-mini"}])");
  EXPECT_EQ(openai_model_entries_to_json({}), "[]");
  EXPECT_TRUE(filter_openai_models({{"tts-1", "model", "openai"}}).empty());
}

// A null is not treated as a missing field: leaving out owned_by and setting it to null give
// different errors. An array entry must carry all three values.
TEST(OpenAIModelsTest, ReplyErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"data":[{"id":"gpt-4o","object":"model"}]})", "missing field `owned_by`"},
      {R"({"data":[{"id":"gpt-4o","object":"model","owned_by":null}]})",
       "invalid type: null, expected a string"},
      {R"({"data":[["gpt-4o","model"]]})", "invalid length 2, expected struct OpenAIApiModel with 3 elements"},
      {R"({"data":{}})", "invalid type: map, expected a sequence"},
      {R"({})", "missing field `data`"},
  };
  for (const auto& c : cases) {
    auto reply = openai_api_response_from_json(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(without_position(reply.error()), c.error) << c.body;
  }
}

}  // namespace
}  // namespace quorvel::llm::openai
